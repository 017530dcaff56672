#!/usr/bin/env bash
# Builds the load driver in the build directory (default build/) and runs it:
# 1,000 simulated browsers against Velmora and the demo back end on loopback.
# Arguments after the build directory go to the driver (--browsers, --threads,
# --time-limit).
set -euo pipefail
build=${1:-build}
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target velmora_load -j "${JOBS:-$(nproc)}"
exec "$build/bench-tools/velmora_load" "$@"
