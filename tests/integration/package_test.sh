#!/usr/bin/env bash
# The Debian packages: made by dpkg-buildpackage from debian/ around the
# programs this build made (make deb builds them afresh, and runs lintian),
# then unpacked into a throw-away root with dpkg -x: each package's file list,
# the conffile, the unit's enabling, the debug information in -dbgsym, and
# velmora run from that root, --check of the settings file it installs
# included. Skips (status 77) where dpkg-buildpackage or debhelper is missing.
set -u
build=$(cd "$1" && pwd)
source=$2
if ! command -v dpkg-buildpackage >/dev/null || ! command -v dh >/dev/null; then
  echo "SKIP: dpkg-buildpackage or debhelper is not installed (scripts/install-deps.sh test installs them)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DEB_OUT="$work/out" DEB_LINTIAN=0 VELMORA_PREBUILT="$build" JOBS=2 \
  "$source/scripts/make-deb.sh" "$build" >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make-deb"; }
version=$("$build/velmora" --version | cut -d' ' -f2)
for p in velmora velmora-dbgsym velmora-demo-backend velmora-demo-backend-dbgsym; do
  [ -f "$work/out/${p}_${version}_amd64.deb" ] || { ls "$work/out"; fail "no ${p}_${version}_amd64.deb"; }
done
deb=$work/out/velmora_${version}_amd64.deb
demo=$work/out/velmora-demo-backend_${version}_amd64.deb
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not velmora --version's"

# Each package's files, exactly: the server and what it needs, the demo back
# end apart.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
expected="./etc/default/velmora
./lib/systemd/system/velmora.service
./usr/bin/velmora
./usr/share/doc/velmora/changelog.gz
./usr/share/doc/velmora/copyright
./usr/share/man/man8/velmora.8.gz"
[ "$(files "$deb")" = "$expected" ] || fail "velmora's files are:
$(files "$deb")"
expected="./usr/bin/velmora-demo-backend
./usr/share/doc/velmora-demo-backend/changelog.gz
./usr/share/doc/velmora-demo-backend/copyright
./usr/share/man/man1/velmora-demo-backend.1.gz"
[ "$(files "$demo")" = "$expected" ] || fail "velmora-demo-backend's files are:
$(files "$demo")"

dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/default/velmora ] || fail "conffiles: $(cat "$work/control/conffiles")"
grep -q 'deb-systemd-helper' "$work/control/postinst" || fail "postinst does not enable the unit"
dpkg-deb -f "$deb" Depends | grep -q libsystemd0 || fail "Depends lacks libsystemd0"

root=$work/root
for p in "$deb" "$demo" "$work/out/velmora-dbgsym_${version}_amd64.deb"; do dpkg -x "$p" "$root"; done
velmora=$root/usr/bin/velmora
readelf -S "$velmora" | grep -q '\.debug_info' && fail "the packaged server holds its debug information"
id=$(readelf -n "$velmora" | awk '/Build ID/ {print $3}')
[ -n "$id" ] || fail "the server has no build id"
[ -f "$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "velmora-dbgsym lacks the server's debug file"
[ "$("$velmora" --version)" = "velmora $version" ] || fail "the packaged server's --version"
env -i "$velmora" --check --env-file "$root/etc/default/velmora" >"$work/check" 2>&1 ||
  { cat "$work/check"; fail "--check --env-file of the packaged settings file"; }
grep -qx "VELMORA_LISTEN=0.0.0.0:8888 (default)" "$work/check" || { cat "$work/check"; fail "--check output"; }
unit=$root/lib/systemd/system/velmora.service
for line in 'ExecStart=/usr/bin/velmora' 'Type=notify' 'EnvironmentFile=-/etc/default/velmora'; do
  grep -qxF "$line" "$unit" || fail "the packaged unit lacks $line"
done
warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/velmora.8.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the packaged man page: $warnings"
echo "packages ok: $(cd "$work/out" && ls *.deb | tr '\n' ' ')"
