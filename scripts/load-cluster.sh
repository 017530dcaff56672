#!/usr/bin/env bash
# Builds velmora and the cluster load program in the build directory (default
# build/) and runs it: searches per second through HAProxy with one, two and
# three instances, HAProxy's own cost, and what a kill costs. The figures are
# also kept in <build>/bench-results/cluster.json and cluster.txt. Arguments
# after the build directory go to the program (--browsers, --threads, --seconds).
set -euo pipefail
build=${1:-build}
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target velmora velmora_cluster_load -j "${JOBS:-$(nproc)}"
mkdir -p "$build/bench-results"
"$build/bench-tools/velmora_cluster_load" --json "$build/bench-results/cluster.json" "$@" \
  | tee "$build/bench-results/cluster.txt"
