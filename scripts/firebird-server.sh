#!/bin/sh
# A private Firebird server on 127.0.0.1:PORT for trials and tests: its own configuration,
# security database (user SYSDBA with PASSWORD) and lock files in DIR. Runs in the foreground
# (exec), so whoever starts it stops it by its PID.
#
#   firebird-server.sh DIR PORT PASSWORD
#
# Needs Debian's firebird3.0-server (the server binary); the system's own Firebird service is
# neither used nor touched.
set -eu
DIR=$1
PORT=$2
PASSWORD=$3
ROOT=${FIREBIRD_ROOT:-/usr/lib/x86_64-linux-gnu/firebird/3.0}
SYSTEM_SECURITY_DB=${FIREBIRD_SECURITY_DB:-/var/lib/firebird/3.0/system/security3.fdb}
SERVER=${FIREBIRD_SERVER:-/usr/sbin/firebird}

mkdir -p "$DIR/lock"
DIR=$(cd "$DIR" && pwd)
# The engine's own files come from the installed root; configuration and users are ours.
for f in plugins intl UDF lib firebird.msg plugins.conf; do
    [ -e "$DIR/$f" ] || ln -s "$ROOT/$f" "$DIR/$f"
done
cat > "$DIR/firebird.conf" <<CONF
RemoteServicePort = $PORT
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $DIR/security3.fdb
ServerMode = Super
CONF
export FIREBIRD="$DIR"
export FIREBIRD_LOCK="$DIR/lock"
export FIREBIRD_TMP="$DIR/lock"
if [ ! -e "$DIR/security3.fdb" ]; then
    cp "$SYSTEM_SECURITY_DB" "$DIR/security3.fdb"
    # Opened by the embedded engine as SYSDBA, the security database takes the new password.
    printf "create or alter user SYSDBA password '%s'; commit;\n" "$PASSWORD" |
        isql-fb -q -user SYSDBA "$DIR/security3.fdb" >/dev/null
fi
exec "$SERVER"
