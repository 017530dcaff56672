#!/usr/bin/env bash
# Starts the demo back end and Velmora against it; Ctrl+C stops both. Either
# may stop or be stopped alone (the page with its back end down can be seen),
# and the other goes on.
set -euo pipefail
me=run
. "$(dirname "$0")/lib/processes.sh"
build=${1:-build}
backend="$build/velmora-demo-backend"
velmora="$build/velmora"
require_programs "$backend" "$velmora"

export VELMORA_DEMO_ADDRESS=${VELMORA_DEMO_ADDRESS:-127.0.0.1}
# No balancer in front to be told of a stop: Ctrl+C stops at once.
export VELMORA_LAME_DUCK_SECONDS=${VELMORA_LAME_DUCK_SECONDS:-0}
export VELMORA_BACKEND_HOST=${VELMORA_BACKEND_HOST:-$VELMORA_DEMO_ADDRESS}
user=${VELMORA_DEMO_USER:-demo}
password=${VELMORA_DEMO_PASSWORD:-demo}
# Where Velmora listens, and the address that reaches it from here.
listen=${VELMORA_LISTEN:-0.0.0.0:8888}
host=${listen%:*}
host=${host#[}
host=${host%]}
port=${listen##*:}
case $host in
  0.0.0.0) host=127.0.0.1 ;;
  ::) host=::1 ;;
esac
url_host=$host
[[ $host == *:* ]] && url_host="[$host]"

# The back end fills its patient file on first start, which takes a moment.
"$backend" &
pids+=($!)
wait_listening "$VELMORA_DEMO_ADDRESS" 24150 "${pids[-1]}" "the demo back end"

"$velmora" &
pids+=($!)
wait_listening "$host" "$port" "${pids[-1]}" velmora
echo
echo "open http://$url_host:$port/ and log in as $user / $password"
echo "(Ctrl+C stops both)"
serve_until_interrupted
