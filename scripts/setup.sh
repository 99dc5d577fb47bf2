#!/bin/sh
# Installs the Debian packages that the build needs, and the API documentation viewer from the
# npm registry into the build tree (BUILD_DIR, default build). Does nothing (and needs no network)
# when they are all present already.
#
#   setup.sh [all|run]
#
# run (`make run`, `make install-sdk`): what building and running the server needs, no more
# (with DB=server also the Firebird server). all (the default; `make build`, `make test`): also
# the tests, the benchmarks, the preview client and the tools for people.
set -eu
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
SET=${1:-all}

RUN_PACKAGES="
build-essential cmake pkg-config
apache2 apache2-dev
libfbclient2 firebird-dev firebird3.0-server-core
rapidjson-dev libssl-dev libcurl4-openssl-dev libsodium-dev
curl nodejs media-types
"
SERVER_DB_PACKAGES="firebird3.0-server iproute2"
MORE_PACKAGES="
$SERVER_DB_PACKAGES firebird3.0-utils
libgtest-dev libgmock-dev libbenchmark-dev tzdata
wrk python3 python3-yaml openssl tinyproxy prometheus
chromium
qt6-base-dev xvfb xauth dbus fonts-dejavu-core
clang libclang-rt-14-dev
lintian
"
case "$SET" in
    run)
        PACKAGES=$RUN_PACKAGES
        [ "${DB:-embedded}" = server ] && PACKAGES="$PACKAGES $SERVER_DB_PACKAGES"
        ;;
    all) PACKAGES="$RUN_PACKAGES $MORE_PACKAGES" ;;
    *)
        echo "setup: unknown set $SET (all or run)" >&2
        exit 2
        ;;
esac

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# npm installs the documentation viewer; a Node.js that brings its own npm is just as good.
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq || true
    # The Firebird server package asks for a SYSDBA password through debconf; the embedded
    # engine does not need the server running, so accept the defaults.
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
# Debian starts the packaged Apache and Firebird services on install; our runs use their own
# configuration and ports, so leave the system services as the administrator set them.

"$SOURCE_DIR/scripts/setup-swagger-ui.sh" "${BUILD_DIR:-$SOURCE_DIR/build}"
