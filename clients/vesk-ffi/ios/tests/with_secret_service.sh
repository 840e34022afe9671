#!/bin/sh
# Runs one command on a private session bus with an unlocked Secret Service, under a throwaway
# HOME, and stops both afterwards. The keychain tests run through it: without a reachable Secret
# Service the keychain store fails (it never falls back to a plain file).
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/.local/share"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The bus daemon writes to a log of its own. Run as root without the right to raise limits (a
# container), it reports at every start that it could not raise its descriptor limit; that is
# expected and left out, whatever else it says is passed on at the end.
export ORV_DBUS_LOG="$work/dbus-daemon.log"
printf '#!/bin/sh\nexec dbus-daemon "$@" 2>>"$ORV_DBUS_LOG"\n' > "$work/dbus-daemon"
chmod +x "$work/dbus-daemon"
status=0
dbus-run-session --dbus-daemon="$work/dbus-daemon" -- sh -c '
    printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    up=0
    for i in $(seq 1 100); do
        if dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
               org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
            up=1
            break
        fi
        sleep 0.1
    done
    if [ "$up" -ne 1 ]; then echo "the Secret Service did not start" >&2; kill "$keyring" 2>/dev/null; exit 1; fi
    status=0
    "$@" || status=$?
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    exit "$status"
' sh "$@" || status=$?
if [ -s "$ORV_DBUS_LOG" ]; then
    grep -v 'Failed to set fd limit' "$ORV_DBUS_LOG" >&2 || true
fi
exit "$status"
