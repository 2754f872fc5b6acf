#!/bin/sh
# Renders every screen of tools/screens.ts in headless Chromium, in both languages, at the window's
# smallest size (720 x 520) and maximised (1600 x 1000), and writes PNGs to $1 (default
# /tmp/velomar-screens) as <screen>-<locale>-<width>x<height>.png. Fails, naming them, when a screen
# reaches past the window's right edge or scrolls sideways.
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
screens=$(sed -n 's/^  "\{0,1\}\([a-z-]*\)"\{0,1\}: (\{0,1\}\(state\)\{0,1\})\{0,1\} => .*/\1/p' tools/screens.ts)
[ -n "$screens" ] || { echo "no screens found in tools/screens.ts" >&2; exit 1; }
chromium() {
  profile="$(mktemp -d)"
  /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --hide-scrollbars --virtual-time-budget=3000 "$@" 2>/dev/null
  rm -rf "$profile"
}
failed=0
for size in 720,520 1600,1000; do
  for locale in en fr; do
    for screen in $screens; do
      url="http://127.0.0.1:$port/tools/screens.html?screen=$screen&locale=$locale"
      file="$out/$screen-$locale-$(echo "$size" | tr , x).png"
      chromium --screenshot="$file" --window-size="$size" "$url" >/dev/null
      overflow=$(chromium --dump-dom --window-size="$size" "$url" | sed -n 's/.*data-overflow="\([^"]*\)".*/\1/p')
      if [ "$overflow" != "none" ]; then
        echo "$file: overflows sideways: ${overflow:-not drawn}" >&2
        failed=1
      fi
      echo "$file"
    done
  done
done
exit "$failed"
