#!/bin/sh
# `make bench`: HTTP throughput of the module against a trivial module in the same Apache, then
# the micro-benchmarks. Figures are ratios within one run; absolute numbers depend on the machine.
#
#   ROUNDS=3 DURATION=5 CONNECTIONS=32 THREADS=32 POOL=0 ./bench/run.sh
set -eu
BUILD_DIR=${BUILD_DIR:-$(pwd)/build}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-32}
POOL=${POOL:-0}
RESULTS=${RESULTS:-$BUILD_DIR/bench-results}
mkdir -p "$RESULTS"

python3 "$SOURCE_DIR/bench/http_bench.py" --build "$BUILD_DIR" --source "$SOURCE_DIR" \
    --rounds "$ROUNDS" --duration "$DURATION" --connections "$CONNECTIONS" --threads "$THREADS" --pool "$POOL" \
    --results "$RESULTS"
# One Apache child on the embedded engine against one and two Apache instances on a Firebird server.
python3 "$SOURCE_DIR/bench/scaling_bench.py" --build "$BUILD_DIR" --source "$SOURCE_DIR" \
    --rounds "$ROUNDS" --duration "$DURATION" --connections "$CONNECTIONS" --results "$RESULTS"
# The custom-field filters again over ten times as many users: one match, and a page of ten.
exec python3 "$SOURCE_DIR/bench/http_bench.py" --build "$BUILD_DIR" --source "$SOURCE_DIR" \
    --rounds "$ROUNDS" --duration "$DURATION" --connections "$CONNECTIONS" --threads "$THREADS" --pool "$POOL" \
    --results "$RESULTS" --users 100000 --installations 0 --only "where custom field,where city"
