#!/usr/bin/env bash
# A call in progress, as the test servers' devices see it: a call application holds low-latency
# streams on the devices for the whole call, so sinks render (and virtual sources pass frames on)
# at a call's pace, whatever latency a recorder beside it asks for. One silent 10 ms playback
# stream into each sink of the server stands in for them. With VELOMAR_TEST_SINKS=idle there is
# no call, and the sinks stay idle until something plays, as on a desktop where the call begins
# after the recording: only "micsink", which feeds the virtual microphone, keeps its stream, since
# a microphone captures at its device's own pace whether or not anything plays.
#   call-streams.sh start STATE_DIR SERVER   one stream into each sink SERVER has now
#   call-streams.sh stop STATE_DIR           stops them by their pid file
set -euo pipefail
cmd=${1:?start or stop}
state=${2:?state folder}
pids="$state/call-streams.pids"

case "$cmd" in
start)
  server=${3:?server address}
  mkdir -p "$state"
  # Each sink in its own format, so the server has nothing to convert.
  PULSE_SERVER="$server" pactl list short sinks | while read -r _ name _ format channels rate _; do
    if [ "${VELOMAR_TEST_SINKS:-call}" = idle ] && [ "$name" != micsink ]; then
      continue
    fi
    PULSE_SERVER="$server" pacat --playback --raw --latency-msec=10 --device="$name" \
      --format="$format" --channels="${channels%ch}" --rate="${rate%Hz}" \
      --client-name=call-stream /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >>"$pids"
  done
  ;;
stop)
  [ -f "$pids" ] || exit 0
  while read -r pid; do
    kill "$pid" 2>/dev/null || true
  done <"$pids"
  rm -f "$pids"
  ;;
*)
  echo "usage: $0 start STATE_DIR SERVER | stop STATE_DIR" >&2
  exit 2
  ;;
esac
