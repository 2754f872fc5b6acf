#!/usr/bin/env bash
# Builds the page into frontend/dist when dist is missing or older than its sources.
# Usage: build-frontend.sh FRONTEND_DIR STAMP_FILE [SETTINGS_FILE]
# The settings file (the page's build settings) rebuilds the page when it is newer than the stamp.
set -euo pipefail
dir=$1
stamp=$2
settings=${3:-}
cd "$dir"
if [ ! -d node_modules ] || [ ! -f node_modules/.package-lock.json ] ||
  [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
sources=(index.html package.json package-lock.json)
for extra in src public vite.config.ts vite.config.js tsconfig.json; do
  [ -e "$extra" ] && sources+=("$extra")
done
[ -n "$settings" ] && sources+=("$settings")
# Build folders share dist: one built with other settings (the package's release) rebuilds it.
built_with=.dist-settings
if [ ! -f dist/index.html ] || [ ! -f "$stamp" ] ||
  { [ -n "$settings" ] && ! cmp -s "$settings" "$built_with"; } ||
  [ -n "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]; then
  npm run build --silent
  if [ -n "$settings" ]; then cp "$settings" "$built_with"; fi
  mkdir -p "$(dirname "$stamp")"
  touch "$stamp"
fi
