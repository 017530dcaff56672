#!/usr/bin/env bash
# Runs every benchmark program that the build made (build/bench/*).
set -euo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
