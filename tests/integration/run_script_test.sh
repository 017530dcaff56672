#!/usr/bin/env bash
# scripts/run.sh as make run starts it: when the demo back end stops, the
# script says so and Velmora goes on serving (the page of a back end that is
# down can be seen); SIGTERM to the script still stops everything.
#   run_script_test.sh BUILD_DIR
set -u
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/scripts/lib/waiting.sh"
work=$(mktemp -d)
script=
trap '[ -n "$script" ] && kill "$script" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/out"; exit 1; }
address=127.0.0.87
listen=127.0.0.88:18788

VELMORA_DEMO_ADDRESS=$address VELMORA_LISTEN=$listen VELMORA_DEMO_DB="$work/patients.db" \
  "$here/scripts/run.sh" "$build" >"$work/out" 2>&1 &
script=$!
until_output "$work/out" "open http://$listen/" "$script" run.sh || fail "run.sh did not start"
backend=$(ps -o pid= -o args= --ppid "$script" | awk '/velmora-demo-backend/ { print $1 }')
velmora=$(ps -o pid= -o args= --ppid "$script" | awk '$2 ~ /\/velmora$/ { print $1 }')
[ -n "$backend" ] && [ -n "$velmora" ] || fail "the script's processes not found"

kill -TERM "$backend"
for _ in $(seq 100); do
  grep -q "run: the demo back end (pid $backend) ended" "$work/out" && break
  sleep 0.1
done
grep -q "run: the demo back end (pid $backend) ended with status 0; 1 still running" "$work/out" ||
  fail "the back end's end not reported"
kill -0 "$velmora" 2>/dev/null || fail "velmora ended with the back end"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$listen/")" = 200 ] || fail "the page"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$listen/readyz")" = 503 ] ||
  fail "readiness with the back end down"

kill -TERM "$script"
wait "$script"
script=
kill -0 "$velmora" 2>/dev/null && fail "velmora still runs after the script's stop"
echo "run.sh: the back end stopped alone, Velmora went on; the script's stop ended it"
