#!/bin/sh
# Installs the API documentation viewer package (the version pinned in web/swagger-ui, checked
# against the lock file's hashes) from the npm registry into BUILD_DIR/swagger-ui-npm; the build
# assembles BUILD_DIR/swagger-ui from it and our own index.html. Does nothing when that version
# is there already.
#
#   setup-swagger-ui.sh [BUILD_DIR]
set -eu
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-${BUILD_DIR:-$SOURCE_DIR/build}}
TARGET="$BUILD_DIR/swagger-ui-npm"
MANIFEST="$SOURCE_DIR/web/swagger-ui"

mkdir -p "$TARGET"
if cmp -s "$MANIFEST/package-lock.json" "$TARGET/package-lock.json" &&
   [ -f "$TARGET/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ]; then
    exit 0
fi
cp "$MANIFEST/package.json" "$MANIFEST/package-lock.json" "$TARGET/"
echo "setup: installing the API documentation viewer into $TARGET"
# No install scripts: the package's only dependency would run one that reports the download.
cd "$TARGET"
SCARF_ANALYTICS=false npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
