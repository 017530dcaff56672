#!/usr/bin/env bash
# Starts the demo back end and Velmora against it; Ctrl+C stops both.
set -euo pipefail
build=${1:-build}
backend="$build/velmora-demo-backend"
velmora="$build/velmora"
for program in "$backend" "$velmora"; do
  [ -x "$program" ] || { echo "run: $program is missing (make build)" >&2; exit 1; }
done

export VELMORA_DEMO_ADDRESS=${VELMORA_DEMO_ADDRESS:-127.0.0.1}
export VELMORA_BACKEND_HOST=${VELMORA_BACKEND_HOST:-$VELMORA_DEMO_ADDRESS}
user=${VELMORA_DEMO_USER:-demo}
password=${VELMORA_DEMO_PASSWORD:-demo}

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

"$backend" &
pids+=($!)
# The back end fills its patient file on first start; wait until it listens.
for _ in $(seq 300); do
  (exec 3<>"/dev/tcp/$VELMORA_DEMO_ADDRESS/24150") 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run: the demo back end did not start" >&2; exit 1; }
  sleep 0.1
done

"$velmora" &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "run: velmora did not start" >&2; exit 1; }
  sleep 0.1
done
echo
echo "open http://127.0.0.1:8888/ and log in as $user / $password"
echo "(Ctrl+C stops both)"
wait -n "${pids[@]}" || true
