#!/usr/bin/env bash
# Starts the demo back end program on a loopback address of its own, waits for
# its start line, checks that a new patient file was made, and stops it by
# SIGTERM: it must exit with status 0.
set -euo pipefail
program=$1
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/out"
VELMORA_DEMO_ADDRESS=127.0.77.1 VELMORA_DEMO_DB="$dir/demo.db" \
  VELMORA_DEMO_USER=tester VELMORA_DEMO_PASSWORD=pw "$program" >"$dir/out" 2>"$dir/err" &
pid=$!
exec 3<"$dir/out"
read -r -t 30 -u 3 line || { echo "no start line" >&2; cat "$dir/err" >&2; exit 1; }
echo "$line"
case "$line" in
  *"listening on 127.0.77.1:24150, demo login tester / pw, 10000 patients in $dir/demo.db (created in "*) ;;
  *) echo "unexpected start line" >&2; exit 1 ;;
esac
[ -s "$dir/demo.db" ]
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || { echo "exit status $status" >&2; cat "$dir/err" >&2; exit 1; }
read -r -t 5 -u 3 line && [ "$line" = "velmora-demo-backend: stopped" ]

status=0
VELMORA_DEMO_ADDRESS=not-an-address "$program" >/dev/null 2>"$dir/err" || status=$?
[ "$status" = 1 ] && grep -q "not an IP address: 'not-an-address'" "$dir/err"
echo ok
