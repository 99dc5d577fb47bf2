#!/bin/sh
# `make install`: installs what the build made under PREFIX (default /usr/local), the Apache
# files into APACHE_CONF_DIR (default /etc/apache2) and the configuration into KELVO_CONFIG_DIR
# (default /etc/kelvoserver). With DESTDIR set, everything goes below DESTDIR instead (for
# packaging); the installed files still name the final places.
#
#   PREFIX=/opt/kelvo DESTDIR=/tmp/stage BUILD_DIR=build scripts/install.sh
#
# KELVO_DATA_DIR (default /var/lib/kelvoserver) and KELVO_LOG_DIR (default /var/log/kelvoserver)
# are where a new configuration puts the database and the diagnostic log.
#
# Each part of the product is one install_<part> function, run in order by the list at the end.
set -eu
PREFIX=${PREFIX:-/usr/local}
BUILD_DIR=${BUILD_DIR:-$(pwd)/build}
export DESTDIR="${DESTDIR:-}"
APACHE_CONF_DIR=${APACHE_CONF_DIR:-/etc/apache2}
KELVO_CONFIG_DIR=${KELVO_CONFIG_DIR:-/etc/kelvoserver}
KELVO_DATA_DIR=${KELVO_DATA_DIR:-/var/lib/kelvoserver}
KELVO_LOG_DIR=${KELVO_LOG_DIR:-/var/log/kelvoserver}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
# The library directory the build was configured with (lib, or lib/<arch> for PREFIX=/usr).
LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
LIBDIR=${LIBDIR:-lib}
MODULE="$PREFIX/$LIBDIR/kelvoserver/mod_kelvoserver.so"
CONFIG="$KELVO_CONFIG_DIR/kelvoserver.ini"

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

# The Apache module, beside the library directory that holds libkelvoserverapi.so.
install_module() {
    install_component module
    echo "install: module $DESTDIR$MODULE"
}

# kelvo-setup and the schema it applies (kept for people who read or apply it by hand).
install_setup() {
    install_component setup
    echo "install: kelvo-setup in $DESTDIR$PREFIX/bin"
}

# The API documentation viewer that the build assembled (served under /swagger-ui/).
VIEWER="$PREFIX/share/kelvoserver/swagger-ui"
install_viewer() {
    if [ -d "$BUILD_DIR/swagger-ui" ]; then
        rm -rf "$DESTDIR$VIEWER"
        mkdir -p "$DESTDIR$VIEWER"
        cp -R "$BUILD_DIR/swagger-ui/." "$DESTDIR$VIEWER/"
        echo "install: documentation viewer in $DESTDIR$VIEWER"
    fi
}

# kelvoserver.load and kelvoserver.conf for `a2enmod kelvoserver`.
install_apache_files() {
    dir="$DESTDIR$APACHE_CONF_DIR/mods-available"
    mkdir -p "$dir"
    sed "s|@MODULE@|$MODULE|" "$SOURCE_DIR/scripts/apache/kelvoserver.load" > "$dir/kelvoserver.load"
    sed "s|@CONFIG@|$CONFIG|" "$SOURCE_DIR/scripts/apache/kelvoserver.conf" > "$dir/kelvoserver.conf"
    echo "install: $dir/kelvoserver.load and kelvoserver.conf (a2enmod kelvoserver)"
}

# A first configuration; one that exists is the administrator's and is never replaced.
install_config() {
    mkdir -p "$DESTDIR$KELVO_CONFIG_DIR" "$DESTDIR$KELVO_DATA_DIR" "$DESTDIR$KELVO_LOG_DIR"
    if [ -e "$DESTDIR$CONFIG" ]; then
        echo "install: $DESTDIR$CONFIG exists; left as it is"
    else
        sed -e "s|^Database=.*|Database=$KELVO_DATA_DIR/kelvoserver.tvl|" \
            -e "s|@SWAGGER_FILES@|$VIEWER|" \
            -e "s|^FileName=.*|FileName=$KELVO_LOG_DIR/kelvoserver.log|" \
            -e "s|^; Configuration written by .make run.*|; Configuration written by \`make install\`; edit freely, it is never overwritten.|" \
            -e "s|^; Relative to this file's directory.*|; Created by kelvo-setup --config $CONFIG|" \
            "$SOURCE_DIR/scripts/kelvoserver.ini.default" > "$DESTDIR$CONFIG"
        echo "install: $DESTDIR$CONFIG"
    fi
    # Apache's children (www-data on Debian) write the database and the log. Not for a staging
    # tree: a package sets owners when it is installed.
    if [ -z "$DESTDIR" ] && [ "$(id -u)" -eq 0 ] && id www-data >/dev/null 2>&1; then
        chown www-data:www-data "$KELVO_DATA_DIR" "$KELVO_LOG_DIR"
    fi
}

install_sdk
install_module
install_setup
install_viewer
install_apache_files
install_config
echo "install: next: $PREFIX/bin/kelvo-setup --config $CONFIG, then a2enmod kelvoserver and restart Apache"
