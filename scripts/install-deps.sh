#!/usr/bin/env bash
# Installs, from Debian's packages and the npm registry, whatever the given
# purposes need and this machine lacks. Does nothing when all is there.
#   scripts/install-deps.sh build|test|bench|fuzz ...
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(g++ make cmake ninja-build pkg-config libboost-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev)
test_pkgs=(chromium fonts-dejavu-core)
bench_pkgs=(nginx-light)
fuzz_pkgs=(clang libclang-rt-14-dev)

wanted=()
browser=0
for purpose in "${@:-build}"; do
  case "$purpose" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test)  wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}"); browser=1 ;;
    bench) wanted+=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
    fuzz)  wanted+=("${build_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
    run)   wanted+=("${build_pkgs[@]}") ;;
    *) echo "install-deps: unknown purpose '$purpose'" >&2; exit 2 ;;
  esac
done
if [ "$browser" = 1 ] && ! command -v npm >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

missing=()
for pkg in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$browser" = 1 ] && [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "install-deps: installing the browser tests' npm packages"
  (cd tests/browser && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
fi
