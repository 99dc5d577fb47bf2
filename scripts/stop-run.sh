#!/bin/sh
# `make stop`: stops the `make run` of run directory RUN_DIR (default ./run), and returns once it
# has stopped (Apache, and the Firebird server of DB=server, with it), so that a `make run` of the
# same directory can start right after.
#
#   scripts/stop-run.sh [RUN_DIR]
set -eu
RUN_DIR=${1:-${RUN_DIR:-$(pwd)/run}}
PID_FILE="$RUN_DIR/run.pid"
# Whether process $1 runs: one that has ended but that its parent has not collected yet (a zombie)
# does not.
running() {
    kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}
if [ ! -s "$PID_FILE" ] || ! running "$(cat "$PID_FILE")"; then
    echo "stop: no make run serves from $RUN_DIR"
    exit 0
fi
PID=$(cat "$PID_FILE")
kill -TERM "$PID"
tries=0
while running "$PID"; do
    # Apache gives its children some seconds, and a database server stops after it; on a busy
    # machine that takes longer.
    if [ $tries -ge 900 ]; then
        echo "stop: make run (pid $PID) of $RUN_DIR did not stop within 90 s; still running:" >&2
        ps -o pid,stat,etime,args --ppid "$PID" >&2 || true
        exit 1
    fi
    sleep 0.1
    tries=$((tries + 1))
done
echo "stop: stopped the make run of $RUN_DIR"
