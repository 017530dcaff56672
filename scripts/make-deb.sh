#!/usr/bin/env bash
# Builds Velmora's Debian packages from the working tree with Debian's own
# tools (dpkg-buildpackage, debhelper; debian/), then checks them with lintian:
#   scripts/make-deb.sh [BUILD_DIR]          (make deb)
# Into BUILD_DIR/deb/ (default build/deb/): velmora_<version>_amd64.deb,
# velmora-dbgsym, velmora-demo-backend and its -dbgsym, the .changes and
# .buildinfo, build.log and lintian.txt. The tree is copied to
# BUILD_DIR/deb/src, whose build folder (obj/) is kept from one run to the
# next, so a second run compiles only what changed. Exits non-zero when the
# build fails or lintian reports an error or a warning. Environment:
#   DEB_OUT=DIR             the packages go there instead
#   DEB_LINTIAN=0           no lintian
#   VELMORA_PREBUILT=DIR    package the programs built in DIR (an absolute
#                           path) rather than building them (debian/rules)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${DEB_OUT:-$build/deb}
src=$out/src
jobs=${JOBS:-$(nproc)}
mkdir -p "$src"

# The tree as it is now (tracked and untracked files, not the ignored ones)
# over the copy, of which only its build folder is kept.
find "$src" -mindepth 1 -maxdepth 1 ! -name obj -exec rm -rf {} +
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -co --exclude-standard |
    tar -c --null --ignore-failed-read -T - 2>/dev/null | tar -x -C "$src"
else
  tar -c --exclude='./build*' --exclude=node_modules . | tar -x -C "$src"
fi

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
echo "make-deb: building the packages in $src (log: $out/build.log)"
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -nc -j"$jobs") >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "make-deb: dpkg-buildpackage failed (see $out/build.log)" >&2
  exit 1
fi
# dpkg-buildpackage writes beside the tree it builds, that is into $out.
ls -l "$out"/*.deb

[ "${DEB_LINTIAN:-1}" = 0 ] && exit 0
status=0
lintian --info --fail-on error,warning "$out"/velmora_*_amd64.changes >"$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
if [ "$status" != 0 ]; then
  echo "make-deb: lintian reports errors or warnings (above, and in $out/lintian.txt)" >&2
  exit 1
fi
echo "make-deb: lintian clean"
