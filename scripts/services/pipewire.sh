#!/usr/bin/env bash
# A private PipeWire server for tests (pipewire, wireplumber and pipewire-pulse on a session bus
# of their own), serving the PulseAudio protocol: default sink "speakers" (48 kHz stereo), default
# source "virtmic" (a remap of the "micsink" null sink's monitor, so tones played into micsink
# reach it), and a call's own streams on the sinks (call-streams.sh; none with
# VELOMAR_TEST_SINKS=idle).
#   pipewire.sh start STATE_DIR [bare]  starts it and prints the PULSE_SERVER value; "bare" loads
#                                       no sink, source or stream (the caller sets up its own)
#   pipewire.sh stop STATE_DIR          stops it by its pid files
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start or stop}
state=${2:?state folder}
setup=${3:-full}
mkdir -p "$state"
state=$(cd "$state" && pwd)
export HOME="$state/home" XDG_RUNTIME_DIR="$state/run" XDG_CONFIG_HOME="$state/config"
export XDG_STATE_HOME="$state/state" XDG_DATA_HOME="$state/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
# The server's own clients (wireplumber, pipewire-pulse) find it through these, never through the
# caller's environment.
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER DISPLAY WAYLAND_DISPLAY
socket="$XDG_RUNTIME_DIR/pulse/native"
pids="$state/pids"

# A pid that PID 1 has not reaped yet still answers kill -0: only a live, unreaped-free state counts.
alive() {
  local s
  s=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$s" ] && [ "$s" != Z ] && [ "$s" != X ]
}

stop_all() {
  "$here/call-streams.sh" stop "$state"
  [ -f "$pids" ] || return 0
  local pid
  # Newest first: pipewire-pulse and wireplumber before pipewire, the bus last.
  for pid in $(tac "$pids"); do
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      alive "$pid" || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$pids"
}

# The callers remove the state folder once a start fails, so its logs go with the failure.
show_logs() {
  local log
  for log in "$state"/*.log; do
    [ -s "$log" ] || continue
    echo "--- $(basename "$log") (last 40 lines)" >&2
    tail -n 40 "$log" >&2
  done
}

spawn() { # log name, command...
  local log=$1
  shift
  "$@" </dev/null >>"$state/$log.log" 2>&1 &
  echo $! >>"$pids"
}

case "$cmd" in
start)
  stop_all
  # The test source node (audiotestsrc) can be made by clients, as the sine source of tests.
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
  cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/test-sources.conf" <<'CONF'
context.spa-libs = {
    audiotestsrc = audiotestsrc/libspa-audiotestsrc
}
CONF
  # The bluetooth monitor's seat tracking needs systemd-logind's run folders, which containers,
  # chroots and CI runners lack; without them wireplumber stops before it makes any device.
  mkdir -p "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
  cat >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/60-no-logind.lua" <<'LUA'
bluez_monitor.properties["with-logind"] = false
LUA
  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
    3>"$state/bus-address" 4>"$state/bus-pid" </dev/null >>"$state/dbus.log" 2>&1
  cat "$state/bus-pid" >>"$pids"
  DBUS_SESSION_BUS_ADDRESS=$(cat "$state/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
  spawn pipewire pipewire
  for _ in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
    sleep 0.05
  done
  spawn wireplumber wireplumber
  spawn pipewire-pulse pipewire-pulse
  export PULSE_SERVER="unix:$socket"
  started=0
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      started=1
      break
    fi
    sleep 0.1
  done
  if [ $started -eq 0 ]; then
    echo "pipewire did not start; its logs:" >&2
    stop_all
    show_logs
    exit 1
  fi
  if [ "$setup" != bare ]; then
    {
      pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 &&
        pactl load-module module-null-sink sink_name=micsink rate=48000 channels=1 &&
        pactl load-module module-remap-source source_name=virtmic master=micsink.monitor \
          channels=1 &&
        pactl set-default-sink speakers &&
        pactl set-default-source virtmic
    } >/dev/null || {
      echo "pipewire: the test devices could not be made; its logs:" >&2
      stop_all
      show_logs
      exit 1
    }
    "$here/call-streams.sh" start "$state" "$PULSE_SERVER"
  fi
  echo "$PULSE_SERVER"
  ;;
stop)
  stop_all
  ;;
*)
  echo "usage: $0 start|stop STATE_DIR [bare]" >&2
  exit 2
  ;;
esac
