#!/usr/bin/env bash
# Runs a command inside the private test services: temporary HOME and XDG folders, a PulseAudio
# server, a session bus with an unlocked gnome-keyring (secrets), and an X display (Xvfb).
# Everything is stopped and removed afterwards.  Usage: test-env.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d /tmp/velomar-test.XXXXXX)
cleanup() {
  "$here/services/pulseaudio.sh" stop "$root/pulse" || true
  rm -rf "$root"
}
trap cleanup EXIT

export PULSE_SERVER
PULSE_SERVER=$("$here/services/pulseaudio.sh" start "$root/pulse")
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
export VELOMAR_TEST_KEYRING_PASSWORD="velomar-test-$$"
export NO_AT_BRIDGE=1

# The inner step unlocks a fresh login keyring on the private bus, then runs the command.
inner='printf %s "$VELOMAR_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"'
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash -c "$inner" velomar-test "$@"
