#!/bin/sh
# `make install`: installs what the build made under PREFIX (default /usr/local). With DESTDIR
# set, everything goes below DESTDIR instead (for packaging); the installed files still name
# PREFIX as their home.
#
#   PREFIX=/opt/kelvo DESTDIR=/tmp/stage BUILD_DIR=build scripts/install.sh
#
# Each part of the product is one install_<part> function, run in order by the list at the end.
set -eu
PREFIX=${PREFIX:-/usr/local}
BUILD_DIR=${BUILD_DIR:-$(pwd)/build}
export DESTDIR="${DESTDIR:-}"

# Files the CMake build declares for one component (cmake --install honours DESTDIR itself).
install_component() {
    cmake --install "$BUILD_DIR" --prefix "$PREFIX" --component "$1" >/dev/null
}

# The SDK for extension packages: headers, libkelvoserverapi.so and the CMake package
# (find_package(KelvoServerAPI)).
install_sdk() {
    install_component sdk
    echo "install: SDK in $DESTDIR$PREFIX (find_package(KelvoServerAPI) with CMAKE_PREFIX_PATH=$PREFIX)"
}

install_sdk
