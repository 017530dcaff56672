#!/usr/bin/env bash
# Runs the tests many times over on a few cores kept busy, and prints every
# failure with its output: a test that fails by chance (waits on a moment, a
# thread count, a port, an order) shows itself here long before it stops a
# landing. Not part of `make test`; run it on a change that touches threads,
# timers, sockets or a test's waiting.
#
#   scripts/soak-tests.sh [-n RUNS] [-R REGEX] [-s address|thread|both] [-S] [-c CPUS]
#
#   -n RUNS    repetitions (default 20)
#   -R REGEX   a ctest regex: only the tests it matches run (in the sanitizer
#              builds, those of their usual selection that it matches)
#   -s WHICH   also run the sanitizer builds' tests (those of scripts/sanitize.sh)
#              in each repetition: address, thread or both
#   -S         the sanitizer tests only, not the normal build's
#   -c CPUS    the cores every test runs on (taskset list, default 0,1)
#
# Environment:
#   SOAK_BUILD    the normal build directory (default build)
#   SOAK_JOBS     tests run at once (default: the number of cores in CPUS)
#   SOAK_BUILD_JOBS  compile jobs for bringing the builds up to date (default 4)
#   SOAK_STRESS   stress-ng's load on the same cores (default: two CPU hogs per
#                 core and one memory stressor); "none" for no load
#   SOAK_LOG      where each run's output is kept (default SOAK_BUILD/soak)
#
# The builds are brought up to date first, without the load;
# then each repetition runs ctest (and scripts/sanitize.sh with SANITIZE_STEPS=test)
# under taskset while stress-ng keeps the same cores busy. Run it inside a
# network namespace of its own, like the tests:
#   unshare -n bash -c 'ip link set lo up; scripts/soak-tests.sh -n 20'
# A ctest run takes 30 to 90 s on two busy cores, the sanitizer tests about as
# long, so twenty of each take half an hour or more; -R narrows it to the tests
# a change touches. SOAK_JOBS=4 (more tests than cores) and a heavier
# SOAK_STRESS (--cpu 6 --vm 2 --vm-bytes 256M) shake harder.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=20 regex='' sanitize='' normal=1 cpus=0,1
while getopts 'n:R:s:Sc:h' opt; do
  case $opt in
    n) runs=$OPTARG ;;
    R) regex=$OPTARG ;;
    s) sanitize=$OPTARG ;;
    S) normal=0 ;;
    c) cpus=$OPTARG ;;
    *) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
case $sanitize in
  '' | address | thread | both) ;;
  *) echo "soak: -s takes address, thread or both" >&2; exit 2 ;;
esac
if [ "$normal" = 0 ] && [ -z "$sanitize" ]; then
  echo "soak: -S needs -s" >&2
  exit 2
fi
build=${SOAK_BUILD:-build}
ncpu=$(taskset -c "$cpus" nproc 2>/dev/null) || { echo "soak: bad core list $cpus" >&2; exit 2; }
jobs=${SOAK_JOBS:-$ncpu}
build_jobs=${SOAK_BUILD_JOBS:-4}
logdir=${SOAK_LOG:-$build/soak}
stress=${SOAK_STRESS:---cpu $((2 * ncpu)) --vm 1 --vm-bytes 256M}
sanitize_only=$([ "$sanitize" = both ] && echo '' || echo "$sanitize")

# Up to date first, on any core.
if [ "$normal" = 1 ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$build_jobs" || { echo "soak: FAILED to build $build" >&2; exit 1; }
fi
if [ -n "$sanitize" ]; then
  SANITIZE_STEPS=build SANITIZE_ONLY=$sanitize_only SANITIZE_JOBS=$build_jobs scripts/sanitize.sh ||
    { echo "soak: FAILED to build the sanitizer builds" >&2; exit 1; }
fi
mkdir -p "$logdir"
rm -f "$logdir"/run-*.log

load_pid=''
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if [ "$stress" != none ]; then
  if ! command -v stress-ng >/dev/null 2>&1; then
    echo "soak: stress-ng not found (scripts/install-deps.sh test installs it)" >&2
    exit 2
  fi
  # shellcheck disable=SC2086  # the options are words
  taskset -c "$cpus" stress-ng $stress --quiet --timeout 0 &
  load_pid=$!
fi

echo "soak: $runs runs on cores $cpus ($jobs at a time), load: $stress"
[ -n "$regex" ] && echo "soak: tests matching $regex"
declare -A failures=()
failed_runs=0
for ((i = 1; i <= runs; i++)); do
  log=$logdir/run-$i.log
  start=$SECONDS
  status=0
  (
    if [ "$normal" = 1 ]; then
      taskset -c "$cpus" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
        ${regex:+-R "$regex"} || status=1
    fi
    if [ -n "$sanitize" ]; then
      SANITIZE_STEPS=test SANITIZE_ONLY=$sanitize_only SANITIZE_JOBS=$jobs SANITIZE_TESTS=$regex \
        taskset -c "$cpus" scripts/sanitize.sh || status=1
    fi
    exit $status
  ) >"$log" 2>&1
  status=$?
  # ctest's closing list of failed tests, each named with its build directory.
  names=$(awk '/^Test project /{dir = $3; sub(".*/", "", dir)}
               /^The following tests FAILED:/{list = 1; next}
               list && /^[[:space:]]*[0-9]+ - /{sub(/^[[:space:]]*[0-9]+ - /, ""); sub(/ \(.*\)$/, "");
                                                print dir ":" $0; next}
               {list = 0}' "$log" | sort -u)
  if [ "$status" = 0 ]; then
    echo "soak: run $i/$runs passed ($((SECONDS - start)) s)"
  else
    failed_runs=$((failed_runs + 1))
    echo "soak: run $i/$runs FAILED ($((SECONDS - start)) s): ${names:-see $log}" | tr '\n' ' '
    echo
    for n in $names; do failures[$n]=$((${failures[$n]:-0} + 1)); done
  fi
done

echo
echo "soak: $((runs - failed_runs)) of $runs runs passed"
[ "$failed_runs" = 0 ] && exit 0
for n in "${!failures[@]}"; do echo "soak: ${failures[$n]}x $n"; done | sort
# Each failed test's output as ctest printed it: from its result line to the
# next test's.
for ((i = 1; i <= runs; i++)); do
  log=$logdir/run-$i.log
  grep -qE '\*\*\*|sanitize: FAILED' "$log" || continue
  echo
  echo "==== run $i ($log)"
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /{show = /\*\*\*|Failed|Not Run/}
       /^ *Start +[0-9]+: /{next} /tests passed, /{show = 0} show' "$log"
  grep -E '^sanitize: FAILED' "$log"
done
exit 1
