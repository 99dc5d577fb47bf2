#!/bin/sh
# `make run`: serves the module with Apache in the foreground on 127.0.0.1:$PORT, from the run
# directory $RUN_DIR (configuration, database, logs). Ctrl-C or SIGTERM stops it.
#
# DB=server: the database lives on a private Firebird server on 127.0.0.1:$FB_PORT (default
# PORT+1) started from $RUN_DIR/fbserver, and Apache runs $CHILDREN children (default 2). Use a
# run directory of its own: an existing kelvoserver.ini is kept as it is.
set -eu
PORT=${PORT:-8080}
RUN_DIR=${RUN_DIR:-$(pwd)/run}
BUILD_DIR=${BUILD_DIR:-$(pwd)/build}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
MODULE="$BUILD_DIR/lib/mod_kelvoserver.so"
DB=${DB:-embedded}
FB_PORT=${FB_PORT:-$((PORT + 1))}
# Only reachable on loopback, by this trial's processes.
FB_PASSWORD=${FB_PASSWORD:-kelvo-trial}
if [ "$DB" = server ]; then
    CHILDREN=${CHILDREN:-2}
else
    CHILDREN=1
fi

mkdir -p "$RUN_DIR"
RUN_DIR=$(cd "$RUN_DIR" && pwd)

# An existing configuration is the administrator's: never overwrite it.
if [ ! -e "$RUN_DIR/kelvoserver.ini" ]; then
    if [ "$DB" = server ]; then
        sed -e "s|^Database=.*|Database=$RUN_DIR/kelvoserver.fdb\nInstanceName=127.0.0.1/$FB_PORT\nUserName=SYSDBA\nPassword=$FB_PASSWORD|" \
            "$SOURCE_DIR/scripts/kelvoserver.ini.default" >"$RUN_DIR/kelvoserver.ini"
    else
        cp "$SOURCE_DIR/scripts/kelvoserver.ini.default" "$RUN_DIR/kelvoserver.ini"
    fi
    echo "run: wrote $RUN_DIR/kelvoserver.ini"
fi

# Apache's threads would each get a malloc arena of their own; two keep the child smaller at no
# measurable cost to throughput.
export MALLOC_ARENA_MAX=${MALLOC_ARENA_MAX:-2}

# The database engine stamps times with its local clock; the server's own times are UTC.
export TZ=UTC

# The embedded database engine keeps its lock files here; the Apache child must own them.
mkdir -p "$RUN_DIR/firebird"
export FIREBIRD_LOCK="$RUN_DIR/firebird"
export FIREBIRD_TMP="$RUN_DIR/firebird"

FB_PID=""
if [ "$DB" = server ]; then
    setpriv --pdeathsig TERM "$SOURCE_DIR/scripts/firebird-server.sh" "$RUN_DIR/fbserver" "$FB_PORT" "$FB_PASSWORD" &
    FB_PID=$!
    tries=0
    until ss -Hltn "sport = :$FB_PORT" | grep -q . || [ $tries -ge 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    echo "run: Firebird server on 127.0.0.1:$FB_PORT (pid $FB_PID)"
fi

# The embedded engine gives a database file to one process: a second server on it would stop at
# start-up with the engine's lock error in its log. Say plainly who has it instead.
database_file() {
    file=$(sed -n '/^\[Data\]/,/^\[/s/^Database=//p' "$RUN_DIR/kelvoserver.ini" | head -n 1)
    case "$file" in
        "" | *:*) return 0 ;;  # none, or on a database server
        /*) echo "$file" ;;
        *) echo "$RUN_DIR/$file" ;;
    esac
}
# The processes (pid and name) that hold file $1 open.
holders() {
    find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2>/dev/null | cut -d/ -f3
}
# The pid in file $1 when that process is alive.
live_pid() {
    pid=$(cat "$1" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi
}
# Another make run of this run directory (its Apache need not have opened the database yet), or
# any process that has the database open.
DATABASE=""
[ "$DB" != server ] && DATABASE=$(database_file)
HOLDERS=$( (live_pid "$RUN_DIR/run.pid"; live_pid "$RUN_DIR/httpd.pid"
            [ -n "$DATABASE" ] && [ -e "$DATABASE" ] && holders "$DATABASE") | sort -un |
          while read -r pid; do echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"; done |
          tr '\n' ',' | sed 's/,$//; s/,/, /g')
if [ -n "$HOLDERS" ]; then
    echo "run: the database ${DATABASE:-of $RUN_DIR} is in use by another server (pid $HOLDERS);" \
         "stop that one first (make stop RUN_DIR=$RUN_DIR), or give this one a run directory and" \
         "port of its own (make run RUN_DIR=run-mine PORT=8081)" >&2
    exit 1
fi
if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/" || [ $? -ne 7 ]; then
    echo "run: port $PORT is in use by another server; stop it first, or choose another port" \
         "(make run PORT=8081 RUN_DIR=run-mine)" >&2
    exit 1
fi

# Create the database on first run, and bring one that an older build made to this schema
# (every row is kept).
SETUP="$BUILD_DIR/bin/kelvo-setup"
if [ -x "$SETUP" ]; then
    # This script serves the database itself: no advice on enabling the module in Apache.
    "$SETUP" --config "$RUN_DIR/kelvoserver.ini" --if-missing --upgrade --no-next-steps
fi

"$SOURCE_DIR/scripts/apache-conf.sh" "$RUN_DIR" "$PORT" "$MODULE" 64 mod_kelvoserver-handler "$CHILDREN"

# Apache stops with this script: on Ctrl-C, on SIGTERM, and when whoever started this script
# (make) goes away, since --pdeathsig hands the parent's death on as a SIGTERM.
setpriv --pdeathsig TERM apache2 -f "$RUN_DIR/httpd.conf" -DFOREGROUND &
APACHE_PID=$!
stop() {
    kill -TERM "$APACHE_PID" 2>/dev/null || true
    wait "$APACHE_PID" 2>/dev/null || true
    if [ -n "$FB_PID" ]; then
        # The Firebird server at times does not end on SIGTERM once Apache's children have left
        # it; its committed data is on disk, so after ten seconds it is killed.
        kill -TERM "$FB_PID" 2>/dev/null || true
        (sleep 10; kill -KILL "$FB_PID" 2>/dev/null) &
        KILLER=$!
        wait "$FB_PID" 2>/dev/null || true
        kill "$KILLER" 2>/dev/null || true
    fi
    echo "run: stopped"
    exit 0
}
trap stop INT TERM HUP

# `make stop RUN_DIR=...` (scripts/stop-run.sh) finds this script by it.
echo $$ >"$RUN_DIR/run.pid"
trap '[ "$(cat "$RUN_DIR/run.pid" 2>/dev/null)" = $$ ] && rm -f "$RUN_DIR/run.pid"' EXIT

# "serving" only once the server answers: whoever waits for that line (or runs `make run &` and
# then curl) finds it ready. Any HTTP answer counts (with keys configured /version asks for them).
tries=0
until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$PORT/version" || true)" != 000 ]; do
    if ! kill -0 "$APACHE_PID" 2>/dev/null; then
        echo "run: Apache stopped at start-up; its error log $RUN_DIR/logs/error.log ends with:" >&2
        tail -n 5 "$RUN_DIR/logs/error.log" >&2 || true
        wait "$APACHE_PID" || true
        exit 1
    fi
    if [ $tries -ge 600 ]; then
        echo "run: no answer from http://127.0.0.1:$PORT/version after a minute; see $RUN_DIR/logs/error.log" >&2
        stop
    fi
    sleep 0.1
    tries=$((tries + 1))
done
echo "run: serving at http://127.0.0.1:$PORT/ (Ctrl-C stops)"
wait "$APACHE_PID"
