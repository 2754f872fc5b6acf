#!/usr/bin/env bash
# Sets up this machine (every Debian package the build needs), builds Velomar (the page with npm,
# then the native program) and starts it. Arguments are handed to the application (URLs to open).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target velomar
exec build/Velomar.app/velomar "$@"
