#!/usr/bin/env bash
# A private PulseAudio server for tests: default sink "speakers" (48 kHz stereo), default source
# "virtmic" (a remap of the "micsink" null sink's monitor, so tones played into micsink reach it),
# and a call's own streams on the sinks (call-streams.sh; none with VELOMAR_TEST_SINKS=idle).
#   pulseaudio.sh start STATE_DIR   starts it and prints the PULSE_SERVER value
#   pulseaudio.sh stop STATE_DIR    stops it by its pid file
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start or stop}
state=${2:?state folder}
mkdir -p "$state"
state=$(cd "$state" && pwd)
export HOME="$state/home" XDG_RUNTIME_DIR="$state/run" XDG_CONFIG_HOME="$state/config"
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
socket="$XDG_RUNTIME_DIR/pulse/native"
pidfile="$XDG_RUNTIME_DIR/pulse/pid"

# A null sink renders its first 2 s ahead as it starts, before any stream asks for a latency, and a
# recorder that joins its monitor then gets frames only from the end of that span on; a desktop's
# server has long passed that. Waits until no sink with a stream holds more than 0.1 s rendered
# ahead (a sink without one keeps its long latency, as an idle device does).
settle() {
  local i
  for i in $(seq 1 50); do
    if PULSE_SERVER="unix:$socket" pactl list sinks | awk '
      /^\tLatency: / { if ($2 >= 100000 && $5 + 0 < 100000) busy = 1 }
      END { exit busy }'; then
      return 0
    fi
    sleep 0.1
  done
}

case "$cmd" in
start)
  cat >"$state/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=speakers rate=48000 channels=2
load-module module-null-sink sink_name=micsink channels=1
load-module module-remap-source source_name=virtmic master=micsink.monitor
set-default-sink speakers
set-default-source virtmic
PA
  pulseaudio -n -F "$state/default.pa" --daemonize=yes --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=yes --log-target=file:"$state/pulseaudio.log" 2>>"$state/pulseaudio.log"
  for _ in $(seq 1 100); do
    if PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then
      "$here/call-streams.sh" start "$state" "unix:$socket"
      settle
      echo "unix:$socket"
      exit 0
    fi
    sleep 0.1
  done
  # The caller removes the state folder once a start fails, so the log goes with the failure.
  echo "pulseaudio did not start; its log (last 40 lines):" >&2
  tail -n 40 "$state/pulseaudio.log" >&2 || true
  exit 1
  ;;
stop)
  "$here/call-streams.sh" stop "$state"
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  fi
  ;;
*)
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
