#!/usr/bin/env bash
# make install's tree in a DESTDIR: velmora stripped, the man page, the systemd
# unit and the example settings file, and no demo back end (its component
# installs it apart); the unit passes systemd-analyze verify,
# the man page renders without a warning, and every setting the program knows
# is in the man page, the example file, the README and --help.
set -u
build=$1
source=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# As make install runs it.
DESTDIR="$dest" cmake --install "$build" --prefix /usr --strip >"$dest.out" 2>&1 || { cat "$dest.out"; fail "install"; }
rm -f "$dest.out"
for f in usr/bin/velmora usr/share/man/man8/velmora.8 \
         usr/lib/systemd/system/velmora.service usr/share/doc/velmora/velmora.default; do
  [ -f "$dest/$f" ] || fail "$f not installed"
done
[ -x "$dest/usr/bin/velmora" ] || fail "velmora not executable"
readelf -S "$dest/usr/bin/velmora" | grep -q '\.debug_info' && fail "velmora is installed with its debug information"
[ -e "$dest/usr/bin/velmora-demo-backend" ] && fail "the demo back end is installed with the server"
demo=$(mktemp -d)
DESTDIR="$demo" cmake --install "$build" --prefix /usr --strip --component demo >/dev/null 2>&1 || fail "install the demo component"
[ -x "$demo/usr/bin/velmora-demo-backend" ] && [ -f "$demo/usr/share/man/man1/velmora-demo-backend.1" ] ||
  { rm -rf "$demo"; fail "the demo component lacks its program or man page"; }
[ -e "$demo/usr/bin/velmora" ] && { rm -rf "$demo"; fail "the demo component holds the server"; }
rm -rf "$demo"
"$dest/usr/bin/velmora" --version | grep -q '^velmora ' || fail "installed velmora does not run"
unit="$dest/usr/lib/systemd/system/velmora.service"
grep -qx 'ExecStart=/usr/bin/velmora' "$unit" || fail "ExecStart is not the installed program"
for line in 'Type=notify' 'WatchdogSec=30' 'SyslogLevelPrefix=yes' \
            'EnvironmentFile=-/etc/default/velmora' 'DynamicUser=yes' 'ProtectSystem=strict' \
            'NoNewPrivileges=yes' 'PrivateTmp=yes' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done

# Settings are read at start: there is nothing to reload.
grep -q '^ExecReload=' "$unit" && fail "the unit has an ExecReload"

# systemd-analyze checks that ExecStart exists: a copy pointing into the tree.
mkdir -p "$dest/verify"
sed "s#^ExecStart=/usr/bin/velmora#ExecStart=$dest/usr/bin/velmora#" "$unit" >"$dest/verify/velmora.service"
out=$(MANPATH="$dest/usr/share/man" systemd-analyze verify "$dest/verify/velmora.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"

warnings=$(MANWIDTH=80 man --warnings -l "$dest/usr/share/man/man8/velmora.8" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"

settings=$(env -i "$dest/usr/bin/velmora" --check | cut -d= -f1)
[ -n "$settings" ] || fail "--check printed no settings"
for name in $settings; do
  grep -q "^\.B $name\$" "$dest/usr/share/man/man8/velmora.8" || fail "$name not in the man page"
  grep -q "^#$name=" "$dest/usr/share/doc/velmora/velmora.default" || fail "$name not in the example file"
  grep -q "| \`$name\` |" "$source/README.md" || fail "$name not in the README's table"
  "$dest/usr/bin/velmora" --help | grep -q "  $name " || fail "$name not in --help"
done
echo "install tree ok"
