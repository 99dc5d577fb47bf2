#!/bin/sh
# Waits until a `make run` started in the background serves, for guides and scripts:
#
#   make run PORT=8081 RUN_DIR=run-users > run-users.log 2>&1 &
#   scripts/wait-for-run.sh $! run-users.log
#
# Prints make run's "run: serving at" line once it is in LOG. When that make run ends first
# (another server holds its port or its database, Apache stopped at start-up, the build failed),
# prints the end of LOG and exits 1, so that nothing goes on against another server.
set -eu
PID=$1
LOG=$2
until grep -q '^run: serving at' "$LOG" 2>/dev/null; do
    if ! kill -0 "$PID" 2>/dev/null; then
        echo "wait-for-run: make run (pid $PID) ended without serving; $LOG ends with:" >&2
        tail -n 12 "$LOG" >&2 || true
        exit 1
    fi
    sleep 0.3
done
grep '^run: serving at' "$LOG" | tail -n 1
