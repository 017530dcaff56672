#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang in build-fuzz and runs
# each for a bounded time, several at once, from a working copy of its seed
# corpus (build-fuzz/corpus/<target>), so the committed corpus stays as it is.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_JOBS     targets run at once (default: the number of cores)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   FUZZ_BUILD_JOBS  compile jobs (default: the number of cores)
# Prints one line per target and exits non-zero when a target crashed, broke an
# invariant, leaked, or did not build. A crashing input is kept in
# build-fuzz/artifacts/; replay it with: build-fuzz/fuzz/<target> <file>.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build-fuzz}
build_jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh fuzz installs it)" >&2
  exit 2
fi

# Line tables only (-g1): a crash's stack names each function, file and line;
# no benchmarks (nothing here builds them).
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVELMORA_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DVELMORA_BENCHMARKS=OFF >"$build.configure.log" 2>&1; then
  cat "$build.configure.log" >&2
  echo "fuzz: FAILED to configure $build" >&2
  exit 1
fi
rm -f "$build.configure.log"
if ! cmake --build "$build" --target velmora_fuzz -j "$build_jobs"; then
  echo "fuzz: FAILED to build the fuzz targets in $build" >&2
  exit 1
fi

mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt")
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"

run_target() {
  local t=$1 corpus=$build/corpus/$1
  mkdir -p "$corpus"
  if [ -d "tests/fuzz/corpus/$t" ]; then
    cp -n "tests/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  fi
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$root/$build/artifacts/$t-" "$corpus" \
      >"$build/logs/$t.log" 2>&1
  echo $? >"$build/logs/$t.rc"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$rc" = 0 ]; then
    echo "fuzz: $t ok: ${runs:-?} runs in ${seconds} s, corpus ${corp:-?} inputs"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "fuzz: $t FAILED (exit $rc) after ${runs:-?} runs; input ${artifact:-none kept}; log $log"
    why=$(grep -m1 -E 'invariant broken|runtime error:' "$log" ||
          grep -m1 -E 'ERROR: |Timeout|out-of-memory' "$log")
    [ -n "$why" ] && echo "fuzz:   $why"
  fi
done
exit $status
