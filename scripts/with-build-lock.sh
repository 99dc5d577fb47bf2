#!/bin/sh
# Runs a command while holding the build lock, so that builds of several checkouts on one
# machine take turns; says so (on standard error, which a command's quiet output leaves alone) when
# another build holds it, instead of waiting without a word.
#
#   with-build-lock.sh LOCK_FILE COMMAND [ARGUMENTS...]
set -eu
LOCK=$1
shift
# The lock stays with descriptor 9, which the command inherits: it is released when the command
# (and whatever it started) ends.
mkdir -p "$(dirname "$LOCK")"
exec 9>>"$LOCK"
if ! flock -n 9; then
    echo "build: waiting for another build to finish (it holds $LOCK)" >&2
    flock 9
    echo "build: the other build has finished; building" >&2
fi
exec "$@"
