#!/usr/bin/env bash
# Sets up this machine (every Debian package the build needs), builds Velomar (the page with npm,
# then the native program) and starts it. Arguments are handed to the application (URLs to open).
# A build for the development origin (http://localhost:3000) gets the development web application
# (tests/devweb) when nothing answers there; it stops when the application exits.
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
trap 'kill "$devweb" 2>/dev/null || true; wait "$devweb" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  grep -q '^devweb ready' "$ready" && break
  kill -0 "$devweb" 2>/dev/null || { echo "run.sh: the development web application did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^devweb ready' "$ready" || { echo "run.sh: the development web application did not start" >&2; exit 1; }
echo "run.sh: the development web application answers on $origin until Velomar exits." >&2
status=0
build/Velomar.app/velomar "$@" || status=$?
exit $status
