#!/usr/bin/env bash
# Installs, from Debian's packages and the npm registry, whatever the given
# purposes need and this machine lacks. Does nothing when all is there.
#   scripts/install-deps.sh make|build|test|bench|fuzz|run|cluster|package ...
# "make" is make alone: the one package a fresh machine lacks before any
# make target can install the rest (.ci/run asks for it).
set -euo pipefail
cd "$(dirname "$0")/.."

# libssl-dev: the TLS client of the cluster tests, built with the others.
# libhiredis-dev, libsodium-dev: the session store's client and its sealing.
# libsystemd-dev: sd_notify, how the server tells systemd it is ready, alive, stopping.
# libboost-context-dev: the stacks the events run on while they wait for the back end.
build_pkgs=(g++ make cmake ninja-build pkg-config libboost-dev libboost-context-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev prometheus-cpp-dev libhiredis-dev libsodium-dev libsystemd-dev)
# The cluster tests run HAProxy and nginx in front of several instances, over
# TLS with a certificate made by openssl, with a test client on OpenSSL, and
# the session store's Redis (redis-server).
cluster_pkgs=(haproxy nginx-light openssl redis-server)
# The Debian package: dpkg-buildpackage (dpkg-dev), debhelper, lintian,
# fakeroot, which dpkg-buildpackage still looks for, and build-essential, which
# every package build depends on without naming it (dpkg-checkbuilddeps stops
# without it); its test runs in make test.
package_pkgs=(dpkg-dev debhelper lintian fakeroot build-essential)
# curl, promtool (prometheus), systemd-analyze (systemd), man (man-db, groff-base):
# the service tests; redis-server: the session store's tests, each with its own;
# redis-tools (redis-cli): the store's bench row; python3: the check that the
# platform's includes point down its layers.
test_pkgs=(chromium fonts-dejavu-core curl prometheus systemd man-db groff-base redis-server python3 "${cluster_pkgs[@]}" "${package_pkgs[@]}")
bench_pkgs=(nginx-light wrk python3 util-linux redis-server redis-tools "${cluster_pkgs[@]}")
fuzz_pkgs=(clang libclang-rt-14-dev)

wanted=()
browser=0
for purpose in "${@:-build}"; do
  case "$purpose" in
    make)  wanted+=(make) ;;
    build) wanted+=("${build_pkgs[@]}") ;;
    test)  wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}"); browser=1 ;;
    bench) wanted+=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
    fuzz)  wanted+=("${build_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
    run)   wanted+=("${build_pkgs[@]}") ;;
    cluster) wanted+=("${build_pkgs[@]}" haproxy openssl redis-server) ;;
    package) wanted+=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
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

# The browser tests' npm packages count as installed only when each one that
# tests/browser/package.json names has its package.json in node_modules/.
npm_missing() {
  (cd tests/browser && node -e '
    const fs = require("fs");
    const p = JSON.parse(fs.readFileSync("package.json", "utf8"));
    const names = Object.keys({...p.dependencies, ...p.devDependencies});
    for (const n of names)
      if (!fs.existsSync("node_modules/" + n + "/package.json")) console.log(n);')
}

if [ "$browser" = 1 ] && [ -f tests/browser/package.json ]; then
  missing_npm=$(npm_missing)
  if [ -n "$missing_npm" ]; then
    registry=$(npm config get registry 2>/dev/null || echo "the npm registry")
    limit=${NPM_TIMEOUT:-300}
    echo "install-deps: installing the browser tests' npm packages ($(echo $missing_npm)) from $registry"
    # A failed or cut-off install leaves nothing behind that a later run could
    # take for installed.
    trap 'rm -rf tests/browser/node_modules' INT TERM
    if [ -f tests/browser/package-lock.json ]; then npm_command=ci; else npm_command=install; fi
    if ! (cd tests/browser && timeout --kill-after=10 "$limit" npm "$npm_command" --no-audit --no-fund \
          --loglevel=error --fetch-retries=1 --fetch-timeout=30000); then
      rm -rf tests/browser/node_modules
      trap - INT TERM
      cat >&2 <<MESSAGE
install-deps: the browser tests' npm packages could not be installed from
$registry within ${limit} s (is the registry reachable from here?).
Nothing was left half-installed. To go on, either:
  - connect to the registry, or name a mirror: npm config set registry URL
    (a slow link: NPM_TIMEOUT=SECONDS, default 300), and run this again;
  - or copy tests/browser/node_modules/ from a machine where this script ran.
The other tests run without them: ctest --test-dir build -E '^browser\$'
MESSAGE
      exit 1
    fi
    trap - INT TERM
    missing_npm=$(npm_missing)
    if [ -n "$missing_npm" ]; then
      rm -rf tests/browser/node_modules
      echo "install-deps: npm $npm_command finished but did not install: $(echo $missing_npm)" >&2
      exit 1
    fi
  fi
fi
