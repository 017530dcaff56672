#!/usr/bin/env bash
# Starts the demo back end, the session store (Redis on 127.0.0.10:6379, with a
# password, no disk), three Velmora instances on 127.0.0.11-13:8888 keeping
# their sessions in it, and HAProxy in front of them on https://127.0.0.1:8443,
# with the configurations deploy/make-config writes from deploy/. The
# certificate, the store's password and the instances' session keys are made
# on the first run (kept in STATE_DIR, by default BUILD_DIR/cluster/). Any one
# process may end or be killed; the others go on. Ctrl+C stops everything this
# script started.
#   scripts/cluster.sh [BUILD_DIR [STATE_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
me=cluster
. scripts/lib/processes.sh
build=${1:-build}
backend="$build/velmora-demo-backend"
velmora="$build/velmora"
require_programs "$backend" "$velmora"
command -v haproxy >/dev/null || { echo "cluster: haproxy is missing (scripts/install-deps.sh cluster)" >&2; exit 1; }
# A build without the session store runs the instances without one.
store=0
if "$velmora" --help 2>&1 | grep -q VELMORA_SESSION_STORE; then
  store=1
  command -v redis-server >/dev/null ||
    { echo "cluster: redis-server is missing (scripts/install-deps.sh cluster)" >&2; exit 1; }
fi

instances=(127.0.0.11:8888 127.0.0.12:8888 127.0.0.13:8888)
redis_listen=127.0.0.10:6379
listen=127.0.0.1:8443
backend_address=127.0.0.1
user=demo
password=demo
state=$(realpath -m "${2:-$build/cluster}")
mkdir -p "$state"
chmod 700 "$state"
cert="$state/tls.pem"

if [ ! -s "$cert" ]; then
  echo "cluster: making a self-signed certificate for 127.0.0.1 in $cert"
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$state/tls.key" -out "$state/tls.crt" 2>/dev/null
  cat "$state/tls.crt" "$state/tls.key" >"$cert.new"
  chmod 600 "$cert.new"
  mv "$cert.new" "$cert"
  rm -f "$state/tls.key"
fi

# Secrets of the store, each mode 600: its password (the bare one for the
# instances, and as Redis reads it), and the keys that hash session ids and
# seal their state.
umask 077
if [ "$store" = 1 ] && [ ! -s "$state/store-password" ]; then
  openssl rand -hex 32 >"$state/store-password"
  printf 'requirepass %s\n' "$(cat "$state/store-password")" >"$state/redis-auth.conf"
  printf 'id %s\nseal %s\n' "$(openssl rand -hex 32)" "$(openssl rand -hex 32)" >"$state/session-keys"
fi
umask 022

config="$state/haproxy.cfg"
instance_args=()
for a in "${instances[@]}"; do instance_args+=(--instance "$a"); done
# 2,000 browser connections: within the file limit of an ordinary account
# (HAProxy needs four files for each).
deploy/make-config haproxy --listen "$listen" --cert "$cert" \
  --admin-socket "$state/haproxy.sock" --maxconn 2000 "${instance_args[@]}" >"$config"

VELMORA_DEMO_ADDRESS=$backend_address VELMORA_DEMO_USER=$user VELMORA_DEMO_PASSWORD=$password \
  "$backend" &
pids+=($!)
wait_listening "$backend_address" 24150 "${pids[-1]}" "the demo back end"

store_env=()
if [ "$store" = 1 ]; then
  mkdir -p "$state/redis"
  deploy/make-config redis --listen "$redis_listen" --auth-file "$state/redis-auth.conf" \
    --dir "$state/redis" >"$state/redis.conf"
  redis-server "$state/redis.conf" >"$state/redis.out" 2>&1 &
  pids+=($!)
  wait_listening "${redis_listen%:*}" "${redis_listen##*:}" "${pids[-1]}" "the session store (redis)"
  store_env=(VELMORA_SESSION_STORE="redis://$redis_listen"
    VELMORA_SESSION_KEY_FILE="$state/session-keys"
    VELMORA_SESSION_STORE_PASSWORD_FILE="$state/store-password")
fi

for a in "${instances[@]}"; do
  env "${store_env[@]}" VELMORA_LISTEN=$a VELMORA_BACKEND_HOST=$backend_address VELMORA_BACKEND_SOURCE=${a%:*} \
    VELMORA_TRUSTED_PROXIES=127.0.0.1/32 \
    "$velmora" >"$state/velmora-${a%:*}.out" 2>&1 &
  pids+=($!)
  wait_listening "${a%:*}" "${a##*:}" "${pids[-1]}" "velmora on $a"
done

haproxy -db -f "$config" &
pids+=($!)
wait_listening "${listen%:*}" "${listen##*:}" "${pids[-1]}" haproxy

echo
echo "open https://$listen/ and log in as $user / $password"
echo "(the certificate is self-signed: $state/tls.crt; three instances behind HAProxy,"
echo " their output in $state/velmora-*.out; Ctrl+C stops them all)"
if [ "$store" = 1 ]; then
  echo "(sessions are kept in the store too: kill -9 an instance and its browsers go on elsewhere)"
fi
serve_until_interrupted
