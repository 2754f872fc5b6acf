#!/usr/bin/env bash
# Runs a command inside the private test services: temporary HOME and XDG folders, an audio
# server, a session bus with an unlocked gnome-keyring (secrets), and an X display (Xvfb).
# Everything is stopped and removed afterwards.  Usage: test-env.sh COMMAND [ARGS...]
# The audio server is PulseAudio, or PipeWire's PulseAudio server with VELOMAR_AUDIO_SERVER=pipewire;
# tests that start private servers of their own read the same variable. Its sinks carry a call's
# own streams (VELOMAR_TEST_SINKS=call, the default), or stay idle until something plays
# (VELOMAR_TEST_SINKS=idle); private servers of tests follow the same setting.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELOMAR_TEST_SINKS=${VELOMAR_TEST_SINKS:-call}
case "$VELOMAR_TEST_SINKS" in
call | idle) ;;
*)
  echo "test-env.sh: VELOMAR_TEST_SINKS is call or idle, not $VELOMAR_TEST_SINKS" >&2
  exit 2
  ;;
esac
export VELOMAR_AUDIO_SERVER=${VELOMAR_AUDIO_SERVER:-pulseaudio}
case "$VELOMAR_AUDIO_SERVER" in
pulseaudio | pipewire) ;;
*)
  echo "test-env.sh: VELOMAR_AUDIO_SERVER is pulseaudio or pipewire, not $VELOMAR_AUDIO_SERVER" >&2
  exit 2
  ;;
esac
export VELOMAR_AUDIO_SERVICE="$here/services/$VELOMAR_AUDIO_SERVER.sh"
root=$(mktemp -d /tmp/velomar-test.XXXXXX)
cleanup() {
  "$VELOMAR_AUDIO_SERVICE" stop "$root/audio" || true
  rm -rf "$root"
}
trap cleanup EXIT

export PULSE_SERVER
PULSE_SERVER=$("$VELOMAR_AUDIO_SERVICE" start "$root/audio")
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
