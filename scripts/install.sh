#!/bin/sh
# `make install` and `make install-sdk`: install what the build made.
#
#   scripts/install.sh [all|sdk|uninstall]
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
# Every file written is listed, with its SHA-256, in PREFIX/share/kelvoserver/install-manifest.
# uninstall (`make uninstall`) removes those files that are as they were written, and the
# directories left empty; it keeps (and names) a file changed since, and a data or log directory
# that holds files (the database).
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
LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
LIBDIR=${LIBDIR:-lib}
MODULE="$PREFIX/$LIBDIR/kelvoserver/mod_kelvoserver.so"
CONFIG="$KELVO_CONFIG_DIR/kelvoserver.ini"
MANIFEST="$PREFIX/share/kelvoserver/install-manifest"
# What this run wrote, one line per file or directory, collected here and written as MANIFEST.
WRITTEN=$(mktemp)
trap 'rm -f "$WRITTEN"' EXIT

# Records a file this run wrote (named by its final place) with its SHA-256.
record_file() {
    echo "file $(sha256sum <"$DESTDIR$1" | cut -d' ' -f1) $1" >>"$WRITTEN"
}

# Files the CMake build declares for one component (cmake --install honours DESTDIR itself).
install_component() {
    said=$(mktemp)
    if ! cmake --install "$BUILD_DIR" --prefix "$PREFIX" --component "$1" >"$said"; then
        cat "$said" >&2
        rm -f "$said"
        return 1
    fi
    sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$said" | while read -r path; do
        if [ -L "$path" ]; then
            echo "link - ${path#"$DESTDIR"}" >>"$WRITTEN"
        elif [ -f "$path" ]; then
            record_file "${path#"$DESTDIR"}"
        fi
    done
    rm -f "$said"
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
        (cd "$DESTDIR$VIEWER" && find . -type f | sort) | while read -r file; do
            record_file "$VIEWER/${file#./}"
        done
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
        target="$target.dist"
    fi
    record_file "${target#"$DESTDIR"}"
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
    echo "dir - $KELVO_DATA_DIR" >>"$WRITTEN"
    echo "dir - $KELVO_LOG_DIR" >>"$WRITTEN"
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

# The list of what this run wrote, merged with the list of an earlier run (an `install-sdk`
# followed by an `install`, or an install over an older one).
write_manifest() {
    mkdir -p "$(dirname "$DESTDIR$MANIFEST")"
    touch "$DESTDIR$MANIFEST"
    # Newest line per path wins.
    cat "$WRITTEN" "$DESTDIR$MANIFEST" | awk '!seen[$3]++' | sort -k3 >"$DESTDIR$MANIFEST.new"
    mv "$DESTDIR$MANIFEST.new" "$DESTDIR$MANIFEST"
    echo "install: the list of what was installed is $DESTDIR$MANIFEST (make uninstall removes it all)"
}

# Removes an emptied directory and its emptied parents, as long as they are the product's own
# (their path names it) and below PREFIX when in it: never PREFIX, PREFIX/lib or /etc themselves.
remove_empty_parents() {
    dir=$(dirname "$1")
    while [ "$dir" != / ] && [ "$dir" != "$PREFIX" ] && printf '%s' "$dir" | grep -qi kelvo &&
        rmdir "$DESTDIR$dir" 2>/dev/null; do
        dir=$(dirname "$dir")
    done
}

# Undoes what the manifest lists: files as they were written go, changed ones stay and are named,
# directories go when empty.
uninstall() {
    if [ ! -f "$DESTDIR$MANIFEST" ]; then
        echo "uninstall: nothing installed under $DESTDIR$PREFIX (no $DESTDIR$MANIFEST)" >&2
        exit 1
    fi
    kept=0
    while read -r kind sum path; do
        if [ "$kind" = link ] && [ -L "$DESTDIR$path" ]; then
            rm -f "$DESTDIR$path"
            echo "uninstall: removed $DESTDIR$path"
            remove_empty_parents "$path"
        fi
        [ "$kind" = file ] || continue
        if [ ! -e "$DESTDIR$path" ]; then
            continue
        elif [ "$(sha256sum <"$DESTDIR$path" | cut -d' ' -f1)" = "$sum" ]; then
            rm -f "$DESTDIR$path"
            echo "uninstall: removed $DESTDIR$path"
            remove_empty_parents "$path"
        else
            echo "uninstall: kept $DESTDIR$path: it was changed after it was installed"
            kept=1
        fi
    done <"$DESTDIR$MANIFEST"
    while read -r kind sum path; do
        [ "$kind" = dir ] || continue
        if rmdir "$DESTDIR$path" 2>/dev/null; then
            echo "uninstall: removed $DESTDIR$path"
        elif [ -d "$DESTDIR$path" ]; then
            echo "uninstall: kept $DESTDIR$path: it holds files (a database, logs); remove it yourself when they are not needed"
            kept=1
        fi
    done <"$DESTDIR$MANIFEST"
    rm -f "$DESTDIR$MANIFEST"
    remove_empty_parents "$MANIFEST"
    [ $kept = 0 ] && echo "uninstall: done" || echo "uninstall: done; what is kept is named above"
}

case "$PART" in
    sdk)
        install_sdk
        write_manifest
        ;;
    all)
        install_sdk
        install_module
        install_setup
        install_viewer
        install_apache_files
        install_config
        write_manifest
        echo "install: next: $PREFIX/bin/kelvo-setup --config $CONFIG, then a2enmod kelvoserver and restart Apache"
        ;;
    uninstall)
        uninstall
        ;;
    *)
        echo "install: unknown part $PART (all, sdk or uninstall)" >&2
        exit 2
        ;;
esac
