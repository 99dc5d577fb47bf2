#!/usr/bin/env python3
"""Scaling on a Firebird server: GET /users/me and POST /users/login with wrk at CONNECTIONS
connections against one Apache child on the embedded engine, one Apache instance on a private
Firebird server on loopback, and two instances sharing that server (the connections split
between them, their requests per second added), in one run. Reports medians and the scaling
ratio of two instances to one on the server.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402

SEED = 1000  # users bench1..bench1000, whom the rotating sign-in uses
PASSWORD = "kelvo-bench"


def seed(isql_target, run_dir, env, password):
    script = os.path.join(run_dir, "seed.sql")
    with open(script, "w") as f:
        f.write(hb.seed_sql(SEED))
    subprocess.run(["isql-fb", "-q", "-user", "SYSDBA", "-password", password, isql_target, "-i", script],
                   check=True, env=env, stdout=subprocess.DEVNULL)


def start_apache(args, run_dir, ini, env):
    os.makedirs(os.path.join(run_dir, "firebird"), exist_ok=True)
    with open(os.path.join(run_dir, "kelvoserver.ini"), "w") as f:
        f.write(ini)
    port = hb.free_port()
    subprocess.run([os.path.join(args.source, "scripts/apache-conf.sh"), run_dir, str(port),
                    os.path.join(args.build, "lib/mod_kelvoserver.so"), str(args.connections)], check=True)
    proc = subprocess.Popen(["apache2", "-f", os.path.join(run_dir, "httpd.conf"), "-DFOREGROUND"],
                            env=dict(env, FIREBIRD_LOCK=os.path.join(run_dir, "firebird"),
                                     FIREBIRD_TMP=os.path.join(run_dir, "firebird")))
    url = f"http://127.0.0.1:{port}"
    hb.wait_until_up(url + "/")
    return proc, url


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()


def measure(urls, scenario, args, workdir):
    """wrk against every url at once, the connections split between them; requests/s added."""
    results = [None] * len(urls)
    share = argparse.Namespace(connections=max(1, args.connections // len(urls)), duration=args.duration)

    def one(i):
        sub = os.path.join(workdir, f"wrk{i}")
        os.makedirs(sub, exist_ok=True)
        results[i] = hb.run_wrk(urls[i], scenario, share, sub, prefix=f"{os.getpid()}u{i}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(urls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(r[0] for r in results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--results", required=True)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="kelvoscale.")
    os.chmod(work, 0o755)
    env = dict(os.environ, TZ="UTC", MALLOC_ARENA_MAX=os.environ.get("MALLOC_ARENA_MAX", "2"))
    setup = os.path.join(args.build, "bin/kelvo-setup")
    procs = []
    fb_port = hb.free_port()
    fb = subprocess.Popen(["sh", os.path.join(args.source, "scripts/firebird-server.sh"),
                           os.path.join(work, "fbserver"), str(fb_port), PASSWORD])
    samples = {}
    try:
        # The embedded database, and the one on the server, both seeded alike.
        embedded_dir = os.path.join(work, "embedded")
        os.makedirs(os.path.join(embedded_dir, "firebird"))
        embedded_env = dict(env, FIREBIRD_LOCK=os.path.join(embedded_dir, "firebird"))
        embedded_db = os.path.join(embedded_dir, "kelvoserver.tvl")
        subprocess.run([setup, "--database", embedded_db, "--tenant-id", "BENCH", "--tenant-secret", "b"],
                       check=True, env=embedded_env, stdout=subprocess.DEVNULL)
        seed(embedded_db, embedded_dir, embedded_env, "plumcrate")
        for _ in range(100):
            if subprocess.run(["ss", "-Hltn", f"sport = :{fb_port}"], capture_output=True, text=True).stdout:
                break
            time.sleep(0.1)
        server_db = os.path.join(work, "kelvoserver.fdb")
        instance = f"127.0.0.1/{fb_port}"
        subprocess.run([setup, "--database", server_db, "--instance", instance, "--user", "SYSDBA", "--password",
                        PASSWORD, "--tenant-id", "BENCH", "--tenant-secret", "b"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        seed(f"{instance}:{server_db}", work, env, PASSWORD)

        limits = f"[Server.Limits]\nMaxConnections={args.connections}\n"
        embedded_ini = limits + "[Data]\nDatabase=kelvoserver.tvl\n"
        server_ini = (limits + f"[Data]\nDatabase={server_db}\nInstanceName={instance}\nUserName=SYSDBA\n"
                      f"Password={PASSWORD}\n")
        setups = [("one child, embedded engine", [(embedded_dir, embedded_ini)]),
                  ("one instance, Firebird server", [(os.path.join(work, "s1"), server_ini)]),
                  ("two instances, one Firebird server",
                   [(os.path.join(work, "s1"), server_ini), (os.path.join(work, "s2"), server_ini)])]
        for name, instances in setups:
            urls = []
            for run_dir, ini in instances:
                os.makedirs(run_dir, exist_ok=True)
                proc, url = start_apache(args, run_dir, ini, env)
                procs.append(proc)
                urls.append(url)
            reply = hb.post_json(urls[0] + "/users/signup", {"username": f"me{len(procs)}", "password": "pw"})
            scenarios = [("GET /users/me", "GET", "/users/me", {"X-Vantrel-Session-Token": reply["sessionToken"]},
                          None),
                         ("POST /users/login", "POST", "/users/login", {"Content-Type": "application/json"},
                          hb.lua_rotating_login)]
            for _ in range(args.rounds):
                for scenario in scenarios:
                    samples.setdefault((scenario[0], name), []).append(measure(urls, scenario, args, work))
            while procs:
                stop(procs.pop())
    finally:
        for proc in procs:
            stop(proc)
        stop(fb)
        shutil.rmtree(work, ignore_errors=True)

    report = []
    print(f"{'scenario':20} {'setup':36} {'req/s (median)':>15}")
    for (scenario, name), runs in samples.items():
        rps = statistics.median(runs)
        report.append({"scenario": scenario, "setup": name, "rps_median": rps, "rounds": len(runs)})
        print(f"{scenario:20} {name:36} {rps:15.0f}")
    for scenario in ("GET /users/me", "POST /users/login"):
        one = statistics.median(samples[(scenario, "one instance, Firebird server")])
        two = statistics.median(samples[(scenario, "two instances, one Firebird server")])
        ratio = two / one if one else 0.0
        print(f"{scenario}: two instances / one on the server = {ratio:.2f}")
        report.append({"scenario": scenario, "scaling_two_to_one": ratio})
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "scaling.json"), "w") as f:
        json.dump(report, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
