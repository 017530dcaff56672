#!/usr/bin/env bash
# Builds the project's tests under the sanitizers and runs them:
#   build-asan  (VELMORA_SANITIZE=address: ASan + UBSan) every unit and
#               integration test but the browser, start-up and package tests;
#   build-tsan  (VELMORA_SANITIZE=thread: TSan) the concurrency tests, those
#               with the CTest label "concurrency" (given where each test
#               program is registered: velmora_gtest's CONCURRENCY filter);
#               only their programs are built (velmora_concurrency_tests).
# Benchmarks are left out of both builds, their test programs share one
# precompiled <gtest/gtest.h> (VELMORA_GTEST_PCH), and both carry line tables only
# (-g1: a report's stack still names each function, file and line, inlined
# frames too; there is nothing to debug variables with). Exits non-zero when a
# build or a test fails, saying which. Environment:
#   SANITIZE_ONLY=address|thread   one of the two only
#   SANITIZE_ASAN_BUILD, SANITIZE_TSAN_BUILD   build directories (defaults above)
#   SANITIZE_JOBS                  compile and test jobs (default: the number of cores)
#   SANITIZE_STEPS="build test"    build only, or test what is built only (default both)
#   SANITIZE_TESTS=regex           a ctest regex: of each build's tests, those it matches
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${SANITIZE_JOBS:-$(nproc)}
only=${SANITIZE_ONLY:-}
asan_build=${SANITIZE_ASAN_BUILD:-build-asan}
tsan_build=${SANITIZE_TSAN_BUILD:-build-tsan}
steps=${SANITIZE_STEPS:-build test}
tests=${SANITIZE_TESTS:-}
# A regex may match no concurrency test at all; the whole suite must have some.
no_tests=error
[ -n "$tests" ] && no_tests=ignore

failed=()

# configure_and_build <dir> <sanitizer> <target> [extra C++ flags]
configure_and_build() {
  local dir=$1 sanitizer=$2 target=$3 flags=${4:-}
  if [[ " $steps " != *" build "* ]]; then
    [ -f "$dir/CTestTestfile.cmake" ] && return 0
    echo "sanitize: FAILED: $dir is not built" >&2
    return 1
  fi
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_SANITIZE="$sanitizer" -DVELMORA_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log" >&2
    echo "sanitize: FAILED to configure $dir ($sanitizer)" >&2
    return 1
  fi
  rm -f "$dir.configure.log"
  local start=$SECONDS
  # -k 0: what builds still gets tested, so one broken target hides no findings.
  if ! cmake --build "$dir" --target "$target" -j "$jobs" -- -k 0; then
    echo "sanitize: FAILED to build $dir ($sanitizer)" >&2
    return 2
  fi
  echo "sanitize: $dir built in $((SECONDS - start)) s"
}

if [ -z "$only" ] || [ "$only" = address ]; then
  echo "sanitize: $asan_build (ASan + UBSan)"
  configure_and_build "$asan_build" address all
  built=$?
  [ "$built" = 2 ] && failed+=("$asan_build build")
  if [[ " $steps " != *" test "* ]]; then
    [ "$built" = 1 ] && failed+=("$asan_build configure")
  elif [ "$built" != 1 ]; then
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" --timeout 600 \
         -E '^(browser|startup|debian_package)$' ${tests:+-R "$tests"}; then
      echo "sanitize: $asan_build tests passed"
    else
      echo "sanitize: FAILED: tests under ASan + UBSan in $asan_build" >&2
      failed+=("$asan_build tests")
    fi
  else
    failed+=("$asan_build configure")
  fi
fi

if [ -z "$only" ] || [ "$only" = thread ]; then
  echo "sanitize: $tsan_build (TSan)"
  # GCC warns that TSan does not model the fences of Asio's std_fenced_block.
  # Asio hands handlers between threads under its scheduler's mutex as well,
  # which TSan does see, and the whole suite runs clean under TSan, so the
  # warning (one per Asio operation type) is only noise here.
  configure_and_build "$tsan_build" thread velmora_concurrency_tests -Wno-tsan
  built=$?
  [ "$built" = 2 ] && failed+=("$tsan_build build")
  if [[ " $steps " != *" test "* ]]; then
    [ "$built" = 1 ] && failed+=("$tsan_build configure")
  elif [ "$built" != 1 ]; then
    if TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
       ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" --timeout 600 \
         -L '^concurrency$' ${tests:+-R "$tests"} --no-tests="$no_tests"; then
      echo "sanitize: $tsan_build tests passed"
    else
      echo "sanitize: FAILED: concurrency tests under TSan in $tsan_build" >&2
      failed+=("$tsan_build tests")
    fi
  else
    failed+=("$tsan_build configure")
  fi
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "sanitize: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "sanitize: all clean"
