#!/bin/sh
# `make install` and `make install-sdk`: install what the build made.
#
#   scripts/install.sh [all|sdk]
#
# sdk (`make install-sdk`): the SDK for extension packages (headers, libkelvoserverapi.so, the
# CMake package) under PREFIX, and nothing else.
# all (`make install`, the default): the SDK, the module, kelvo-setup and the documentation
# viewer under PREFIX (default /usr/local); and, outside PREFIX, only these, each named as it is
# written: kelvoserver.load and kelvoserver.conf in APACHE_CONF_DIR/mods-available (default
# /etc/apache2), kelvoserver.ini in KELVO_CONFIG_DIR (default /etc/kelvoserver), and the
# directories KELVO_DATA_DIR (default /var/lib/kelvoserver, the database) and KELVO_LOG_DIR
# (default /var/log/kelvoserver, the diagnostic log). A file outside PREFIX that is there and
# differs from the new one is never replaced: the new one goes beside it as <name>.dist.
#
# With DESTDIR set, everything goes below DESTDIR instead (for packaging); the installed files
# still name the final places.
#
#   PREFIX=/opt/kelvo DESTDIR=/tmp/stage BUILD_DIR=build scripts/install.sh
#
# Each part of the product is one install_<part> function, run in order by the list at the end.
set -eu
PART=${1:-all}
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

# Puts the text on standard input in place as `target`, a file outside PREFIX. One that is there
# and differs (the administrator's, or an older release's) is kept, and the new text goes beside
# it as target.dist.
install_kept_file() {
    target=$1
    mkdir -p "$(dirname "$target")"
    new=$(mktemp "$target.new.XXXXXX")
    cat > "$new"
    chmod 644 "$new"
    if [ ! -e "$target" ]; then
        mv "$new" "$target"
        echo "install: $target"
    elif cmp -s "$new" "$target"; then
        rm -f "$new"
        echo "install: $target is up to date"
    else
        mv "$new" "$target.dist"
        echo "install: $target differs from this release's and is kept; the new one is $target.dist"
    fi
}

# kelvoserver.load and kelvoserver.conf for `a2enmod kelvoserver`.
install_apache_files() {
    dir="$DESTDIR$APACHE_CONF_DIR/mods-available"
    sed "s|@MODULE@|$MODULE|" "$SOURCE_DIR/scripts/apache/kelvoserver.load" | install_kept_file "$dir/kelvoserver.load"
    sed "s|@CONFIG@|$CONFIG|" "$SOURCE_DIR/scripts/apache/kelvoserver.conf" | install_kept_file "$dir/kelvoserver.conf"
}

# A first configuration, and the directories of the database and the log it names.
install_config() {
    mkdir -p "$DESTDIR$KELVO_DATA_DIR" "$DESTDIR$KELVO_LOG_DIR"
    echo "install: directories $DESTDIR$KELVO_DATA_DIR and $DESTDIR$KELVO_LOG_DIR"
    sed -e "s|^Database=.*|Database=$KELVO_DATA_DIR/kelvoserver.tvl|" \
        -e "s|^FileName=.*|FileName=$KELVO_LOG_DIR/kelvoserver.log|" \
        -e "s|^; Configuration written by .make run.*|; Configuration written by \`make install\`; edit freely, it is never overwritten.|" \
        -e "s|^; Relative to this file's directory.*|; Created by kelvo-setup --config $CONFIG|" \
        "$SOURCE_DIR/scripts/kelvoserver.ini.default" | install_kept_file "$DESTDIR$CONFIG"
    # Apache's children (www-data on Debian) write the database and the log. Not for a staging
    # tree: a package sets owners when it is installed.
    if [ -z "$DESTDIR" ] && [ "$(id -u)" -eq 0 ] && id www-data >/dev/null 2>&1; then
        chown www-data:www-data "$KELVO_DATA_DIR" "$KELVO_LOG_DIR"
    fi
}

case "$PART" in
    sdk)
        install_sdk
        ;;
    all)
        install_sdk
        install_module
        install_setup
        install_viewer
        install_apache_files
        install_config
        echo "install: next: $PREFIX/bin/kelvo-setup --config $CONFIG, then a2enmod kelvoserver and restart Apache"
        ;;
    *)
        echo "install: unknown part $PART (all or sdk)" >&2
        exit 2
        ;;
esac
