#!/usr/bin/env bash
# Builds the page into frontend/dist when dist is missing or older than its sources.
# Usage: build-frontend.sh FRONTEND_DIR STAMP_FILE
set -euo pipefail
dir=$1
stamp=$2
cd "$dir"
if [ ! -d node_modules ] || [ ! -f node_modules/.package-lock.json ] ||
  [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
sources=(index.html package.json package-lock.json)
for extra in src public vite.config.ts vite.config.js tsconfig.json; do
  [ -e "$extra" ] && sources+=("$extra")
done
if [ ! -f dist/index.html ] || [ ! -f "$stamp" ] ||
  [ -n "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]; then
  npm run build --silent
  mkdir -p "$(dirname "$stamp")"
  touch "$stamp"
fi
