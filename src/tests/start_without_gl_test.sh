#!/usr/bin/env bash
# The application started as a user starts it (no WebDriver session) shows its window and page
# without loading a GL driver into its own process: its web view draws without GPU compositing,
# so GDK's GL and WebKit's search for a render device would only load the driver (with Mesa's
# software driver, its LLVM) for nothing.  Usage: start_without_gl_test.sh APP
set -uo pipefail
app=$1
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: run inside scripts/test-env.sh"
  exit 77
fi
"$app" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
if ! timeout 60 xdotool search --sync --onlyvisible --pid "$pid" --name '^Velomar$' >/dev/null; then
  echo "the window was not shown within 60 s"
  exit 1
fi
sleep 3 # the web view's processes start and the page loads and renders meanwhile
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the application ended after showing its window"
  exit 1
fi
loaded=$(grep -E '/dri/|libEGL_mesa|libGLX_mesa|libLLVM' "/proc/$pid/maps" | awk '{print $6}' | sort -u)
if [ -n "$loaded" ]; then
  echo "the application process loaded a GL driver:"
  echo "$loaded"
  exit 1
fi
echo "no GL driver in the application process"
