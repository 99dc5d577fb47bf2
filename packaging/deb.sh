#!/bin/sh
# `make deb`: a Debian package of the server, built from the build tree (BUILD_DIR, which
# `make build-run` made) into DEB_DIR (default: the current directory); prints its file name.
#
# Package libapache2-mod-kelvoserver, as Debian names Apache modules. It holds what
# `make install PREFIX=/usr` installs: the module (/usr/lib/kelvoserver) with the SDK library it
# links, kelvo-setup, the schema, the API documentation viewer and the SDK's headers and CMake
# package; /etc/apache2/mods-available/kelvoserver.load and .conf and
# /etc/kelvoserver/kelvoserver.ini, all three conffiles (an upgrade never replaces one the
# administrator changed). Installing it creates /var/lib/kelvoserver (the database) and
# /var/log/kelvoserver for www-data; enabling the module is the administrator's
# `a2enmod kelvoserver`. Removing it disables the module when it is enabled; purging it also
# removes the configuration, the database and the logs.
set -eu
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build}
DEB_DIR=${DEB_DIR:-$(pwd)}
PACKAGE=libapache2-mod-kelvoserver
ARCH=$(dpkg --print-architecture)
# The project's version, then the time and commit of the checkout, so that every later commit
# makes a later package version (an upgrade, not a downgrade).
UPSTREAM=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if COMMIT=$(git -C "$SOURCE_DIR" log -1 --format='%cd.%h' --date=format-local:%Y%m%d%H%M%S 2>/dev/null); then
    VERSION=${DEB_VERSION:-$UPSTREAM+git$COMMIT}
else
    VERSION=${DEB_VERSION:-$UPSTREAM}
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
STAGE="$WORK/$PACKAGE"

# The files, as `make install` puts them, staged; the list `make uninstall` reads is dpkg's job
# here.
BUILD_DIR="$BUILD_DIR" PREFIX=/usr DESTDIR="$STAGE" "$SOURCE_DIR/scripts/install.sh" all >/dev/null
rm -f "$STAGE/usr/share/kelvoserver/install-manifest"
# The database and log directories are made by postinst, owned by www-data, and go with purge.
rm -rf "$STAGE/var"
# No debugging symbols in the package; the build tree keeps them.
find "$STAGE/usr" -type f \( -name '*.so' -o -path '*/bin/*' \) -exec strip --strip-unneeded \
    --remove-section=.comment --remove-section=.note {} +

DOC="$STAGE/usr/share/doc/$PACKAGE"
mkdir -p "$DOC"
cp "$SOURCE_DIR/packaging/debian/copyright" "$DOC/copyright"
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$(date -R)/" "$SOURCE_DIR/packaging/debian/changelog" |
    gzip -9n >"$DOC/changelog.gz"
find "$STAGE" -type d -exec chmod 755 {} +
find "$STAGE" -type f -exec chmod go-w {} +

mkdir -p "$STAGE/DEBIAN"
for script in postinst prerm postrm; do
    install -m 755 "$SOURCE_DIR/packaging/debian/$script" "$STAGE/DEBIAN/$script"
done
(cd "$STAGE" && find etc -type f | sed 's|^|/|' | sort) >"$STAGE/DEBIAN/conffiles"
# libkelvoserverapi.so is a library in /usr/lib: the linker cache learns of it.
echo "activate-noawait ldconfig" >"$STAGE/DEBIAN/triggers"
(cd "$STAGE" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$STAGE/DEBIAN/md5sums"

# The libraries the module and kelvo-setup link, as dpkg-shlibdeps finds them (ours is in the
# package itself).
mkdir -p "$WORK/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PACKAGE" "$PACKAGE" >"$WORK/debian/control"
SHLIBS=$(cd "$WORK" && dpkg-shlibdeps -O --ignore-missing-info -l"$STAGE/usr/lib" \
    "$STAGE"/usr/lib/kelvoserver/mod_kelvoserver.so "$STAGE/usr/bin/kelvo-setup" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
if [ -z "$SHLIBS" ]; then
    echo "deb: dpkg-shlibdeps found no dependencies of the module" >&2
    exit 1
fi
# Beyond the linked libraries: Apache's module interface, the embedded database engine (a
# plug-in of the client library) and /etc/mime.types for public paths.
DEPENDS="$SHLIBS, apache2-api-20120211, firebird3.0-server-core, media-types"

sed -e "s/@PACKAGE@/$PACKAGE/" -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$ARCH/" \
    -e "s/@DEPENDS@/$DEPENDS/" -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)/" \
    "$SOURCE_DIR/packaging/debian/control" >"$STAGE/DEBIAN/control"

mkdir -p "$DEB_DIR"
DEB="$DEB_DIR/${PACKAGE}_${VERSION}_$ARCH.deb"
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "deb: $DEB"
