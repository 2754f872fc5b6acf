#!/bin/sh
# Renders every screen of tools/screens.ts in headless Chromium and writes PNGs to $1 (default /tmp/velomar-screens).
set -eu
cd "$(dirname "$0")/.."
out="${1:-/tmp/velomar-screens}"
port="${PORT:-5179}"
mkdir -p "$out"
npx vite --port "$port" --strictPort --host 127.0.0.1 >"$out/vite.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
i=0
until curl -fsS "http://127.0.0.1:$port/tools/screens.html" >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "dev server did not start" >&2; exit 1; }
  sleep 0.2
done
for screen in signed-out consent listen-idle listen-recording timers recents stop-sheet; do
  profile="$(mktemp -d)"
  /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --hide-scrollbars --virtual-time-budget=3000 \
    --screenshot="$out/$screen.png" --window-size=800,600 \
    "http://127.0.0.1:$port/tools/screens.html?screen=$screen" >/dev/null 2>&1
  rm -rf "$profile"
  echo "$out/$screen.png"
done
