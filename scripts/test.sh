#!/usr/bin/env bash
# The test command: installs every dependency, builds (warnings are errors), and runs every test
# inside the private test services, including the capture engine's tests under AddressSanitizer
# with UBSan and under ThreadSanitizer, and its recording tests once more with idle sinks and
# against PipeWire's PulseAudio server with and without a call's streams.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

scripts/install-deps.sh

build() { # folder, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DVELOMAR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
build build
build build-asan -DVELOMAR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
build build-tsan -DVELOMAR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/capture-engine/tests/tsan.supp"
export LSAN_OPTIONS="suppressions=$top/capture-engine/tests/lsan.supp"

status=0
run() { # build folder, parallel tests, extra ctest arguments...
  local dir=$1 parallel=$2
  shift 2
  scripts/test-env.sh ctest --test-dir "$dir" --output-on-failure -j "$parallel" --timeout 600 "$@" ||
    status=1
}
run build "$jobs"
# The recordings against real servers (tones, alignment, rotation, faults) once more with idle
# sinks (no call's streams), and on PipeWire in both ways: there one at a time, since its graph
# runs without real-time priority here and a loaded machine makes it drop audio.
VELOMAR_TEST_SINKS=idle run build "$jobs" -R '^Recording'
# A test that fails there runs once more: a cycle that the graph runs late can cost a recording one
# cycle of a source (README), which on idle sinks lies at the edge of the alignment bound.
VELOMAR_AUDIO_SERVER=pipewire run build 1 -R '^Recording' --repeat until-pass:2
VELOMAR_AUDIO_SERVER=pipewire VELOMAR_TEST_SINKS=idle run build 1 -R '^Recording' --repeat until-pass:2
run build-asan "$jobs"
# Under ThreadSanitizer the engine runs several times slower: beside a full load of other tests a
# recording's system stream can take longer to start than the start waits for it, and a real
# server then plays the first bursts before it joins. Its recordings run one at a time, and as on
# PipeWire a failed one runs once
# more: once in CI the alignment test found its two tones 23 ms apart after a rotation, where they
# lie within 3 ms in over a hundred runs here, under a full load too.
run build-tsan "$jobs" -E '^Recording'
run build-tsan 1 -R '^Recording' --repeat until-pass:2

if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund && npm test) || status=1
fi

# The Debian package: a release build of the bundle's targets alone (build-deb), then lintian, the
# install with apt into this machine, a start from its desktop entry, and the purge.
rm -rf build-deb/dist
if scripts/make-deb.sh build-deb/dist; then
  scripts/test-env.sh python3 tests/package/deb_lifecycle.py build-deb/dist/velomar_*_amd64.deb ||
    status=1
else
  status=1
fi
exit $status
