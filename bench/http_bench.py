#!/usr/bin/env python3
"""HTTP benchmarks: wrk against the module and a trivial module in one Apache, in one run.

Each scenario is measured ROUNDS times, interleaved with the baseline, and reported as the
median requests per second, the median p99 latency and the ratio to the baseline's median.
The users scenarios run on a database made by kelvo-setup in the run directory and seeded with
USERS users (each with a custom field), and are also reported as ratios to GET /version. The
resident memory of the Apache child is sampled after every scenario. Static files (4 KB and
1 MB) are fetched through a public path of the module and from a plain Apache directory, and
reported as the ratio of the two.
"""
import argparse
import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SEED_USERS = 10000
SEED_INSTALLATIONS = 100000
# Users whose stored hash is Argon2id at the server's default cost (the server reads it whatever
# its own Hash setting): sign-ins of them against sign-ins of the MD5 users, in one run.
ARGON2ID_USERS = 1000
# The user whose session GET /users/me presents; never signed in by the login scenario.
ME_USER = "benchme"
REFERENCE = "module GET /version"

# (name, method, path, headers, body); the first is the baseline. A body may be a function of the
# run's unique prefix that returns Lua for wrk's request() (one body per request).
SCENARIOS = [
    ("trivial module GET /trivial", "GET", "/trivial", {}, None),
    ("module GET /", "GET", "/", {}, None),
    (REFERENCE, "GET", "/version", {}, None),
]
# One HTTP request whose endpoint (in the bench package) makes INPROCESS_CALLS in-process GETs of
# /version: the pair prices an in-process call against the same GET over HTTP.
INPROCESS_CALLS = 10
INPROCESS = f"package GET /inprocess ({INPROCESS_CALLS} x in-process)"
SCENARIOS.append((INPROCESS, "GET", f"/inprocess?calls={INPROCESS_CALLS}", {}, None))


# Group scenarios: two signed-in users whose sessions the seed stores. ANN's id is shaped like an
# id, so that checking the "users" entry of an ACL never looks a name up.
ANN_ID = "AAAAAAAA-0000-0000-0000-000000000001"
ANN_TOKEN = "a" * 32
BOB_ID = "BBBBBBBB-0000-0000-0000-000000000002"
BOB_TOKEN = "b" * 32
# One endpoint (GET /api) behind one ACL: ann passes by her id without any lookup, as on a public
# endpoint; bob only after his groups are read.
GROUPS_ACL = f'API.API={{"users":["{ANN_ID}"],"groups":["staff"]}}'

# 100 users, 1,000 groups with a custom field and 10 members each, and ann and bob, bob in "staff".
GROUPS_SEED_SQL = f"""
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE tid INTEGER;
  DECLARE i INTEGER = 0;
  DECLARE j INTEGER;
  DECLARE uid INTEGER;
  DECLARE gid INTEGER;
BEGIN
  SELECT FIRST 1 TID FROM TENANTS ORDER BY TID INTO :tid;
  WHILE (i < 100) DO BEGIN
    EXECUTE PROCEDURE ADDUSER('bench-member-' || i, 'member' || i, 'x', 's', 'bench', :tid, NULL, NULL)
      RETURNING_VALUES :uid;
    i = i + 1;
  END
  i = 0;
  WHILE (i < 1000) DO BEGIN
    EXECUTE PROCEDURE ADDGROUP('group-' || i, 'bench', :tid, NULL, NULL) RETURNING_VALUES :gid;
    EXECUTE PROCEDURE ADDGROUPDETAIL('kind', 'bench', FALSE, :gid);
    j = 0;
    WHILE (j < 10) DO BEGIN
      SELECT UID FROM USERS WHERE USERID = 'bench-member-' || MOD(:i * 10 + :j, 100) INTO :uid;
      EXECUTE PROCEDURE ADDUSERGROUP('bench-member-' || MOD(:i * 10 + :j, 100), :gid, :uid);
      j = j + 1;
    END
    i = i + 1;
  END
  EXECUTE PROCEDURE ADDUSER('{ANN_ID}', 'ann', 'x', 's', 'bench', :tid, NULL, NULL) RETURNING_VALUES :uid;
  EXECUTE PROCEDURE ADDUSER('{BOB_ID}', 'bob', 'x', 's', 'bench', :tid, NULL, NULL) RETURNING_VALUES :uid;
  UPDATE USERS SET SESSIONID = '{ANN_TOKEN}' WHERE USERID = '{ANN_ID}';
  UPDATE USERS SET SESSIONID = '{BOB_TOKEN}' WHERE USERID = '{BOB_ID}';
  EXECUTE PROCEDURE ADDGROUP('staff', 'bench', :tid, NULL, NULL) RETURNING_VALUES :gid;
  EXECUTE PROCEDURE ADDUSERGROUP('{BOB_ID}', :gid, :uid);
END^
SET TERM ; ^
COMMIT;
"""


# (label, file name, size in bytes): served by the module's public path /static and by a plain
# Apache directory /plain, both from the same directory.
STATIC_FILES = [("4 KB", "small.css", 4096), ("1 MB", "big.png", 1 << 20)]


def static_scenarios():
    scenarios = []
    for label, name, _ in STATIC_FILES:
        scenarios.append((f"plain Apache GET {label} file", "GET", f"/plain/{name}", {}, None))
        scenarios.append((f"public path GET {label} file", "GET", f"/static/{name}", {}, None))
    return scenarios


def create_static_files(run_dir):
    directory = os.path.join(run_dir, "static")
    os.makedirs(directory, exist_ok=True)
    for _, name, size in STATIC_FILES:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes((i * 7919) % 251 for i in range(size)))
    return directory


def apache_modules_dir():
    try:
        return subprocess.run(["apxs", "-q", "LIBEXECDIR"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "/usr/lib/apache2/modules"


def plain_directory_conf(directory):
    # The baseline: Apache's own file handler on the same files, no module in the way.
    return (f'LoadModule alias_module "{apache_modules_dir()}/mod_alias.so"\n'
            f'Alias /plain "{directory}"\n'
            f'<Directory "{directory}">\n    Require all granted\n</Directory>\n'
            "<Location /plain>\n    SetHandler none\n</Location>\n")


def static_ratios(samples):
    ratios = {}
    for label, _, _ in STATIC_FILES:
        plain = statistics.median(r for r, _, _ in samples.get(f"plain Apache GET {label} file", [(0, 0, 0)]))
        public = statistics.median(r for r, _, _ in samples.get(f"public path GET {label} file", [(0, 0, 0)]))
        if plain:
            ratios[label] = public / plain
    return ratios


def groups_scenarios():
    return [
        # The public GET /version, as small as GET /api, with bob's session for reference.
        ("GET /version public, session", "GET", "/version", {"X-Vantrel-Session-Token": BOB_TOKEN}, None),
        ("GET /api ACL passed by user id, session", "GET", "/api", {"X-Vantrel-Session-Token": ANN_TOKEN}, None),
        ("GET /api ACL passed by group, session", "GET", "/api", {"X-Vantrel-Session-Token": BOB_TOKEN}, None),
        # Last, so that its slow requests still running when wrk stops weigh on no other scenario.
        ("GET /groups (1000 groups x 10 members)", "GET", "/groups", {}, None),
    ]


def lua_rotating_login(prefix):
    # Sign-ins spread over many users, as real clients do; one user's row is one lock.
    return (
        "local n = 0\n"
        "request = function()\n"
        f"  n = (n % {SEED_USERS // 10}) + 1\n"
        '  local body = \'{"username":"bench\' .. n .. \'","password":"pw"}\'\n'
        "  return wrk.format(nil, nil, nil, body)\n"
        "end\n")


def lua_unique_signup(prefix):
    return (
        "local n = 0\n"
        "request = function()\n"
        "  n = n + 1\n"
        f'  local body = \'{{"username":"new{prefix}_\' .. n .. \'","password":"pw","badge":"x"}}\'\n'
        "  return wrk.format(nil, nil, nil, body)\n"
        "end\n")


def lua_rotating_argon2id_login(prefix):
    return (
        "local n = 0\n"
        "request = function()\n"
        f"  n = (n % {ARGON2ID_USERS}) + 1\n"
        '  local body = \'{"username":"argon\' .. n .. \'","password":"pw"}\'\n'
        "  return wrk.format(nil, nil, nil, body)\n"
        "end\n")


def argon2id_hash(password):
    # The hash the server makes with its default cost ([Server.Passwords], 2 passes, 19456 KiB),
    # made once through libsodium; every Argon2id user shares it.
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    if sodium.sodium_init() < 0:
        raise RuntimeError("libsodium could not be initialised")
    out = ctypes.create_string_buffer(128)
    alg_argon2id13 = 2
    if sodium.crypto_pwhash_str_alg(out, password, ctypes.c_ulonglong(len(password)), ctypes.c_ulonglong(2),
                                    ctypes.c_size_t(19456 * 1024), ctypes.c_int(alg_argon2id13)) != 0:
        raise RuntimeError("Argon2id hash failed")
    return out.value.decode()


def one_user_login(prefix):
    return 'wrk.body = \'{"username":"bench7","password":"pw"}\'\n'


def users_scenarios(token, seed_users):
    json_headers = {"Content-Type": "application/json"}
    where_name = urllib.parse.quote(json.dumps({"username": f"bench{seed_users // 2}"}, separators=(",", ":")))
    where_field = urllib.parse.quote(json.dumps({"badge": f"b{seed_users // 3}"}, separators=(",", ":")))
    where_city = urllib.parse.quote(json.dumps({"city": "City042"}, separators=(",", ":")))
    return [
        (f"GET /users?limit=10 where city ({seed_users} users)", "GET", "/users?limit=10&where=" + where_city, {},
         None),
        ("module POST /users/login", "POST", "/users/login", json_headers, lua_rotating_login),
        ("module POST /users/login, Argon2id", "POST", "/users/login", json_headers, lua_rotating_argon2id_login),
        ("POST /users/login, one user", "POST", "/users/login", json_headers, one_user_login),
        ("module GET /users/me (session)", "GET", "/users/me", {"X-Vantrel-Session-Token": token}, None),
        ("module GET /users where username", "GET", "/users?where=" + where_name, {}, None),
        ("module GET /users where custom field", "GET", "/users?where=" + where_field, {}, None),
        ("module POST /users/signup", "POST", "/users/signup", json_headers, lua_unique_signup),
    ]


def lua_unique_installation(prefix):
    return (
        "local n = 0\n"
        "request = function()\n"
        "  n = n + 1\n"
        f'  local body = \'{{"deviceType":"android","deviceToken":"fcm-{prefix}-\' .. n .. \'","channels":["news"]}}\'\n'
        "  return wrk.format(nil, nil, nil, body)\n"
        "end\n")


def installations_scenarios(seed_installations):
    where_ios = urllib.parse.quote(json.dumps({"deviceType": "ios"}, separators=(",", ":")))
    return [
        (f"GET /installations where ios limit 100 ({seed_installations})", "GET",
         "/installations?limit=100&where=" + where_ios, {}, None),
        ("POST /installations (android, 1 channel)", "POST", "/installations", {"Content-Type": "application/json"},
         lua_unique_installation),
    ]


def installations_seed_sql(count):
    # One in three is an iOS device; each has a custom field and is in one of ten channels. The
    # cast keeps 'ios' from taking the width of 'android' (a CHAR of 7, stored with its blanks).
    return f"""
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE tid INTEGER;
  DECLARE i INTEGER = 1;
  DECLARE c INTEGER = 0;
BEGIN
  SELECT FIRST 1 TID FROM TENANTS ORDER BY TID INTO :tid;
  WHILE (c < 10) DO BEGIN
    INSERT INTO CHANNEL (CHANNELID, CHANNELNAME, TID) VALUES (:c + 1, 'channel' || :c, :tid);
    c = c + 1;
  END
  WHILE (i <= {count}) DO BEGIN
    INSERT INTO INSTALLATION (IID, INSTALLID, DEVICETYPE, DEVICETOKEN, CREATOR, CREATED, LASTMODIFIED, TID)
    VALUES (:i, UPPER(UUID_TO_CHAR(GEN_UUID())), IIF(MOD(:i, 3) = 0, CAST('ios' AS VARCHAR(50)), 'android'),
            'seed-token-' || :i, 'seed', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, :tid);
    INSERT INTO INSTALLATIONDETAIL (IID, TNAME, TVALUE) VALUES (:i, 'lang', IIF(MOD(:i, 2) = 0, 'en', 'nb'));
    INSERT INTO CHANNELINSTALLATION (CHANNELID, IID) VALUES (MOD(:i, 10) + 1, :i);
    i = i + 1;
  END
END^
SET TERM ; ^
SET GENERATOR GEN_INSTALLATION TO {count};
SET GENERATOR GEN_CHANNEL TO 10;
COMMIT;
"""


EDGE_MODULE = "benchedge"
# The payload of a GET of the edge host's echo resource without query, token or tenant.
EDGE_ECHO_PAYLOAD = "02.00" "0003GET" "0004echo" "0000" "0000" "0000" "0000" "0000"


def start_edge_host(args, url, workdir):
    """The edge host of tools/, registered with the server; (process, port) or (None, 0)."""
    binary = os.path.join(args.build, "bin", "kelvo-edge-host")
    if not os.path.exists(binary):
        return None, 0
    port_file = os.path.join(workdir, "edge.port")
    process = subprocess.Popen([binary, "--server", url + "/", "--module", EDGE_MODULE, "--port-file", port_file],
                               stdout=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(port_file):
            with open(port_file) as f:
                return process, int(f.read().strip())
        time.sleep(0.05)
    process.kill()
    process.wait()
    return None, 0


def edge_scenarios(edge_port):
    """A call forwarded through the server to the edge host against the same call made directly."""
    return [
        ("edge host direct POST payload (echo)", "POST", f"http://127.0.0.1:{edge_port}/",
         {"Content-Type": "application/octet-stream"}, EDGE_ECHO_PAYLOAD),
        ("module GET forwarded to the edge host", "GET", f"/edgemodules/{EDGE_MODULE}/echo", {}, None),
    ]


def seed_sql(seed_users):
    # Direct inserts: 10,000 sign-ups through HTTP would take longer than the benchmark itself.
    # Every user has a unique badge and one of 100 cities.
    lines = ["SET TERM ^ ;", "EXECUTE BLOCK AS", "DECLARE tid INTEGER;", "DECLARE i INTEGER = 1;", "BEGIN",
             "  SELECT FIRST 1 TID FROM TENANTS ORDER BY TID INTO :tid;",
             f"  WHILE (i <= {seed_users}) DO", "  BEGIN",
             "    INSERT INTO USERS (UID, USERID, USERNAME, HPASSWORD, SALT, SESSIONID, ISACTIVE, CREATOR, CREATED,"
             " LASTMODIFIED, TID)",
             "    VALUES (:i, UPPER(UUID_TO_CHAR(GEN_UUID())), 'bench' || :i, '" + hashlib.md5(b"pwsalt01").hexdigest() +
             "', 'salt01', '', 1, 'seed', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, :tid);",
             "    INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'badge', 'b' || :i);",
             "    INSERT INTO USERSDETAIL (UID, TNAME, TVALUE) VALUES (:i, 'city', 'City' || LPAD(MOD(:i, 100), 3, '0'));",
             "    i = i + 1;", "  END",
             f"  WHILE (i <= {seed_users + ARGON2ID_USERS}) DO", "  BEGIN",
             "    INSERT INTO USERS (UID, USERID, USERNAME, HPASSWORD, SALT, SESSIONID, ISACTIVE, CREATOR, CREATED,"
             " LASTMODIFIED, TID)",
             f"    VALUES (:i, UPPER(UUID_TO_CHAR(GEN_UUID())), 'argon' || (:i - {seed_users}), '"
             + argon2id_hash(b"pw") + "', '', '', 1, 'seed', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, :tid);",
             "    i = i + 1;", "  END", "END^", "SET TERM ; ^",
             f"SET GENERATOR GEN_USERS TO {seed_users + ARGON2ID_USERS};", "COMMIT;", ""]
    return "\n".join(lines)


def create_database(args, run_dir, env, seed=True):
    database = os.path.join(run_dir, "kelvoserver.tvl")
    subprocess.run([os.path.join(args.build, "bin/kelvo-setup"), "--database", database, "--tenant-id", "BENCH",
                    "--tenant-secret", "bench"], check=True, env=env, stdout=subprocess.DEVNULL)
    if not seed:
        return
    script = os.path.join(run_dir, "seed.sql")
    with open(script, "w") as f:
        f.write(seed_sql(args.users))
    subprocess.run(["isql-fb", "-q", "-user", "sysdba", "-password", "plumcrate", database, "-i", script],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    for name, text in (("seed-groups.sql", GROUPS_SEED_SQL),
                       ("seed-installations.sql", installations_seed_sql(args.installations))):
        script = os.path.join(run_dir, name)
        with open(script, "w") as f:
            f.write(text)
        subprocess.run(["isql-fb", "-q", "-user", "sysdba", "-password", "plumcrate", database, "-i", script],
                       check=True, env=env, stdout=subprocess.DEVNULL)


def post_json(url, body, headers=None):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers=dict({"Content-Type": "application/json"}, **(headers or {})))
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def child_pids(parent):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == parent:
                pids.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return pids


def settle(pids, limit=10.0):
    # Requests that wrk gave up on when its time ran out keep running in the server (a sign-in
    # with Argon2id takes up to 2 s under load). Waits until the children have used no CPU for a
    # quarter of a second, so that this work is charged to the scenario that caused it and does
    # not slow the next one.
    deadline = time.monotonic() + limit
    last = cpu_seconds(pids)
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = cpu_seconds(pids)
        if now - last < 0.02:
            return
        last = now


def cpu_seconds(pids):
    # User and system time of the processes so far (fields 14 and 15 of /proc/PID/stat, in ticks).
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_up(url, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            urllib.request.urlopen(url, timeout=1).read()
            return
        except Exception:
            time.sleep(0.1)
    raise RuntimeError("server did not answer: " + url)


def wrk_lua(method, headers, body, prefix=""):
    lines = [f'wrk.method = "{method}"']
    for k, v in headers.items():
        lines.append(f'wrk.headers["{k}"] = "{v}"')
    if callable(body):
        lines.append(body(prefix))
    elif body is not None:
        lines.append("wrk.body = " + json.dumps(body))
    return "\n".join(lines) + "\n"


def parse_wrk(text):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", text)
    factor = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    return rps, float(p99.group(1)) * factor, int(non2xx.group(1)) if non2xx else 0


def run_wrk(url, scenario, args, workdir, prefix=""):
    name, method, path, headers, body = scenario
    if path.startswith("http"):  # a server of its own (the edge host)
        url = ""
    script = os.path.join(workdir, "scenario.lua")
    with open(script, "w") as f:
        f.write(wrk_lua(method, headers, body, prefix))
    out = subprocess.run(
        ["wrk", "-t1", f"-c{args.connections}", f"-d{args.duration}s", "--latency", "-s", script, url + path],
        capture_output=True, text=True, timeout=args.duration + 60, check=True).stdout
    return parse_wrk(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--results", required=True)
    ap.add_argument("--no-users", action="store_true", help="skip the database scenarios")
    ap.add_argument("--threads", type=int, default=32, help="Apache threads and MaxConnections of the module")
    ap.add_argument("--pool", type=int, default=0, help="[Data] PooledMax (0: the server's default)")
    ap.add_argument("--users", type=int, default=SEED_USERS, help="users in the database")
    ap.add_argument("--installations", type=int, default=SEED_INSTALLATIONS, help="installations in the database")
    ap.add_argument("--only", default="", help="run only the scenarios whose name contains one of these "
                    "comma-separated texts (the baseline and GET /version always run)")
    args = ap.parse_args()

    run_dir = tempfile.mkdtemp(prefix="kelvobench.")
    os.chmod(run_dir, 0o755)
    port = free_port()
    with open(os.path.join(run_dir, "kelvoserver.ini"), "w") as f:
        # The forwarded-call scenario measures forwarding, not the per-module limit on calls under
        # way (a quarter of MaxConnections by default): every connection may have its call out.
        f.write(f"[Server.Limits]\nMaxConnections={args.threads}\n[Server.EdgeHTTP]\nMaxInFlight={args.threads}\n"
                f"[Data]\nDatabase=kelvoserver.tvl\n"
                + (f"PooledMax={args.pool}\n" if args.pool else ""))
        if not args.no_users:
            f.write(f"[Server.Authorization]\n{GROUPS_ACL}\n")
        f.write(f"[Server.Packages]\n{args.build}/lib/kelvo_bench_package.so=in-process calls\n")
        f.write('[Server.PublicPaths]\nstatic={"path":"static","directory":"static"}\n')
    static_dir = create_static_files(run_dir)
    with open(os.path.join(run_dir, "extra.conf"), "w") as f:
        f.write(f'LoadModule trivial_module "{args.build}/lib/mod_trivial.so"\n'
                "<Location /trivial>\n    SetHandler trivial-handler\n</Location>\n"
                + plain_directory_conf(static_dir))
    os.makedirs(os.path.join(run_dir, "firebird"), exist_ok=True)
    env = dict(os.environ, TZ="UTC", MALLOC_ARENA_MAX=os.environ.get("MALLOC_ARENA_MAX", "2"), FIREBIRD_LOCK=os.path.join(run_dir, "firebird"),
               FIREBIRD_TMP=os.path.join(run_dir, "firebird"))
    # A real database, so the analytics writer stores a row for every request while we measure and the
    # users scenarios have their users; made before apache-conf.sh hands the directory to the server's user.
    create_database(args, run_dir, env, seed=not args.no_users)
    subprocess.run([os.path.join(args.source, "scripts/apache-conf.sh"), run_dir, str(port),
                    os.path.join(args.build, "lib/mod_kelvoserver.so"), str(args.threads)], check=True)
    apache = subprocess.Popen(["apache2", "-f", os.path.join(run_dir, "httpd.conf"), "-DFOREGROUND"], env=env)
    url = f"http://127.0.0.1:{port}"
    edge = None
    try:
        wait_until_up(url + "/")
        scenarios = list(SCENARIOS) + static_scenarios()
        if not args.no_users:
            token = post_json(url + "/users/signup", {"username": ME_USER, "password": "pw"})["sessionToken"]
            scenarios += users_scenarios(token, args.users)
            scenarios += installations_scenarios(args.installations)
            scenarios += groups_scenarios()
            edge, edge_port = start_edge_host(args, url, run_dir)
            if edge:
                scenarios += edge_scenarios(edge_port)
        if args.only:
            wanted = [w for w in args.only.split(",") if w]
            scenarios = [sc for sc in scenarios if sc[0] in (SCENARIOS[0][0], REFERENCE)
                         or any(w in sc[0] for w in wanted)]
        children = child_pids(apache.pid)
        rss = []  # (after, MB, threads)
        idle = []
        samples = {s[0]: [] for s in scenarios}
        cpu_ms = {s[0]: [] for s in scenarios}  # Apache child CPU per request
        for round_no in range(args.rounds):
            for scenario in scenarios:
                cpu_before = cpu_seconds(children)
                sample = run_wrk(url, scenario, args, run_dir, prefix=f"{os.getpid()}r{round_no}")
                settle(children)
                requests = sample[0] * args.duration
                cpu_ms[scenario[0]].append((cpu_seconds(children) - cpu_before) * 1000 / requests if requests else 0.0)
                samples[scenario[0]].append(sample)
                for pid in children:
                    rss.append((f"round {round_no + 1} {scenario[0]}", rss_mb(pid), thread_count(pid)))
        # What the child holds once idle after the whole run (it gives freed memory back then).
        time.sleep(3)
        idle = [(pid, rss_mb(pid)) for pid in children]
    finally:
        if edge:
            edge.send_signal(signal.SIGTERM)
            edge.wait(timeout=30)
        apache.send_signal(signal.SIGTERM)
        try:
            apache.wait(timeout=30)
        except subprocess.TimeoutExpired:
            apache.kill()
        shutil.rmtree(run_dir, ignore_errors=True)

    baseline = statistics.median(r for r, _, _ in samples[SCENARIOS[0][0]])
    reference = statistics.median(r for r, _, _ in samples[REFERENCE])
    report = []
    print(f"{'scenario':44} {'req/s (median)':>15} {'p99 ms':>8} {'ratio':>7} {'/version':>9} {'non-2xx':>8} "
          f"{'CPU ms/req':>10}")
    for name, runs in samples.items():
        rps = statistics.median(r for r, _, _ in runs)
        p99 = statistics.median(p for _, p, _ in runs)
        errors = sum(e for _, _, e in runs)
        ratio = rps / baseline if baseline else 0.0
        to_version = rps / reference if reference else 0.0
        cpu = statistics.median(cpu_ms[name])
        report.append({"scenario": name, "rps_median": rps, "p99_ms_median": p99, "ratio_to_baseline": ratio,
                       "ratio_to_version": to_version, "non_2xx": errors, "rounds": len(runs),
                       "cpu_ms_per_request_median": cpu})
        print(f"{name:44} {rps:15.0f} {p99:8.2f} {ratio:7.2f} {to_version:9.2f} {errors:8d} {cpu:10.3f}")
    if INPROCESS in samples and reference:
        inprocess = statistics.median(r for r, _, _ in samples[INPROCESS])
        # Time of one request = 1 / rps; the in-process calls are what the two requests differ by.
        cost = (reference / inprocess - 1.0) / INPROCESS_CALLS if inprocess else 0.0
        print(f"one in-process GET /version costs {cost:.3f} of an HTTP GET /version (target: at most 0.1)")
        report.append({"scenario": "in-process GET cost relative to HTTP GET", "ratio": cost})
    ratios = static_ratios(samples)
    if ratios:
        print("public path / plain Apache directory: " +
              ", ".join(f"{label} {ratio:.2f}" for label, ratio in ratios.items()))
    memory = {}
    if rss:
        first, last = rss[0], rss[-1]
        peak = max(rss, key=lambda r: r[1])
        memory = {"rss_mb_first": first[1], "rss_mb_last": last[1], "rss_mb_peak": peak[1], "threads": last[2],
                  "samples": [{"after": a, "rss_mb": m, "threads": t} for a, m, t in rss]}
        idle_mb = max((m for _, m in idle), default=0.0)
        memory["rss_mb_idle_after"] = idle_mb
        print(f"Apache child RSS: {first[1]:.1f} MB after the first scenario, {last[1]:.1f} MB at the end, "
              f"peak {peak[1]:.1f} MB ({last[2]} threads), {idle_mb:.1f} MB idle 3 s after the run")
    with open(os.path.join(args.results, f"http-{args.users}.json"), "w") as f:
        json.dump({"scenarios": report, "static_ratios": ratios, "memory": memory}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
