#!/usr/bin/env bash
# Runs every benchmark program that the build made (build/bench/*), each with
# its figures also written as JSON, then the HTTP figures measured from outside
# the server (scripts/bench_http.py: wrk against Velmora, the floor
# build/bench-tools/velmora_floor, a search's system work and nothing else, and
# nginx, in turns on the same two cores), then prints the goals, each with its
# figure (Velmora's over the floor's or nginx's), every HTTP figure side by side
# and the in-process figures (scripts/bench_report.py). The raw output, the JSON
# and the tables (report.md) are kept in <build>/bench-results/.
#
# VELMORA_BENCH_VARIANTS adds configurations of Velmora to the same rounds (see
# scripts/bench_http.py); VELMORA_BENCH_RUNS and VELMORA_BENCH_SECONDS set the
# rounds (default 3) and each run's length (default 5 s).
#
#   scripts/bench.sh [build-dir]
#
# Cores: when the script itself runs pinned (taskset -c 0,1 make bench), every
# benchmark keeps to those cores; VELMORA_BENCH_CORES=0,1 asks for the same.
# The goals are stated for two server cores; with fewer than four cores the
# HTTP figures' client shares the server's cores, and the table says so. Exit status 1 when a benchmark program
# fails; a figure that misses its goal is shown as such, not as a failure.
set -euo pipefail
build=${1:-build}
results="$build/bench-results"
mkdir -p "$results"
# The cluster's figures (make load-cluster) stay: the report shows them with their date.
find "$results" -maxdepth 1 \( -name '*.json' -o -name '*.txt' -o -name report.md \) \
  ! -name 'cluster.*' -delete

# The cores this script may use, as a taskset list, when fewer than all.
if [ -z "${VELMORA_BENCH_CORES:-}" ] && [ "$(nproc)" -lt "$(nproc --all)" ]; then
  VELMORA_BENCH_CORES=$(taskset -pc $$ | sed 's/.*: *//')
fi
pin=()
if [ -n "${VELMORA_BENCH_CORES:-}" ]; then
  export VELMORA_BENCH_CORES
  pin=(taskset -c "$VELMORA_BENCH_CORES")
fi

status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  if ! "${pin[@]}" "$b" --benchmark_counters_tabular=true \
      --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      2>&1 | tee "$results/$name.txt"; then
    echo "!! $name failed"
    status=1
  fi
done

# The HTTP figures, from outside the server: wrk against Velmora and nginx.
echo "== HTTP figures (scripts/bench_http.py)"
if ! python3 "$(dirname "$0")/bench_http.py" "$build" "$results" 2>&1 | tee "$results/http.txt"; then
  echo "!! scripts/bench_http.py failed"
  status=1
fi

# The session store's cost, search with it against without (scripts/bench_store.py).
echo "== The session store (scripts/bench_store.py)"
if ! python3 "$(dirname "$0")/bench_store.py" "$build" "$results" 2>&1 | tee "$results/store.txt"; then
  echo "!! scripts/bench_store.py failed"
  status=1
fi

python3 "$(dirname "$0")/bench_report.py" "$results" "${VELMORA_BENCH_CORES:-all}" \
  | tee "$results/report.md"
exit $status
