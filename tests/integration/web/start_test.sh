#!/bin/sh
# The start routine: a second server on a port in use writes the dated log line
# and the error on stderr and exits 1; SIGTERM ends a running server with 0.
set -u
probe="$1"
dir=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*; do echo "--- $f"; cat "$f"; done; exit 1; }
. "$(dirname "$0")/../../../scripts/lib/waiting.sh"
log="$(dirname "$probe")/$(basename "$probe").log"
rm -f "$log"

# A loopback port of our own; try a few in case one is taken by someone else.
started=0
for attempt in 1 2 3 4 5; do
  port=$(( 20000 + ($$ * 7 + attempt * 1009) % 30000 ))
  VELMORA_PROBE_PORT=$port "$probe" >"$dir/out" 2>"$dir/err" &
  pid=$!
  until_output "$dir/out" 'Sessions: 0' "$pid" "the probe" 10 2>/dev/null && started=1 && break
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
done
[ $started = 1 ] || fail "the probe did not start"
grep -q '^TestApp - Web layer tests$' "$dir/out" || fail "window shows AppName and Description"
grep -q '^Version 1.0$' "$dir/out" || fail "window shows Version"
grep -q "http://127.0.0.1:$port/" "$dir/out" || fail "window shows the address"

VELMORA_PROBE_PORT=$port "$probe" >"$dir/out2" 2>"$dir/err2"
rc=$?
[ $rc -eq 1 ] || fail "port in use: status $rc, wanted 1"
grep -q 'Could not bind socket. Address and port already in use.' "$dir/err2" || fail "stderr"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} Could not bind socket\. Address and port already in use\.$' "$log" \
  || fail "log line in $log"

kill -TERM "$pid"
wait "$pid"
rc=$?
pid=""
[ $rc -eq 0 ] || fail "SIGTERM: status $rc, wanted 0"
grep -q '^Stopped' "$dir/out" || fail "stop line"
rm -f "$log"
echo "ok"
