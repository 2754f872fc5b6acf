#!/usr/bin/env bash
# Sets up this machine (every Debian package the build needs), builds Velomar (the page with npm,
# then the native program) and starts it. Arguments are handed to the application (URLs to open).
# A build for the development origin (http://localhost:3000) gets the development web application
# (tests/devweb) when nothing answers there; it stops when the application exits or when this
# script is stopped (INT, TERM, HUP), which also stops the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target velomar

setting() { sed -n "s/^$1:[A-Z]*=//p" build/CMakeCache.txt; }
origin=$(setting VELOMAR_WEB_APP_ORIGIN)
origin=${origin%/}
if [ "$origin" != "http://localhost:3000" ] ||
  curl -s -o /dev/null --max-time 5 "$origin/"; then
  exec build/Velomar.app/velomar "$@"
fi

ready=$(mktemp)
node tests/devweb/server.mjs --port 3000 --token-prefix "$(setting VELOMAR_TOKEN_PREFIX)" >"$ready" &
devweb=$!
app=
# Whatever ends this script (the application's exit, an error, INT, TERM or HUP) stops what it
# started. The application runs in the background so that a signal reaches the traps at once
# rather than after the application has exited.
stop_started() {
  trap - EXIT INT TERM HUP
  if [ -n "$app" ]; then
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  kill -TERM "$devweb" 2>/dev/null || true
  wait "$devweb" 2>/dev/null || true
  rm -f "$ready"
}
trap stop_started EXIT
for signal in INT TERM HUP; do
  # Stopped by a signal: clean up, then end by the same signal, as the caller expects.
  trap "stop_started; kill -$signal \$\$" "$signal"
done
for _ in $(seq 100); do
  grep -q '^devweb ready' "$ready" && break
  kill -0 "$devweb" 2>/dev/null || { echo "run.sh: the development web application did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^devweb ready' "$ready" || { echo "run.sh: the development web application did not start" >&2; exit 1; }
echo "run.sh: the development web application answers on $origin until Velomar exits." >&2
build/Velomar.app/velomar "$@" &
app=$!
status=0
wait "$app" || status=$?
app=
exit $status
