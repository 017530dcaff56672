#!/usr/bin/env bash
# Starts the demo back end, three Velmora instances on 127.0.0.11-13:8888 and
# HAProxy in front of them on https://127.0.0.1:8443, with the configuration
# deploy/make-config writes from deploy/haproxy/. The certificate is a
# self-signed one made on the first run (kept in STATE_DIR, by default
# BUILD_DIR/cluster/). Ctrl+C stops everything this script started.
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

instances=(127.0.0.11:8888 127.0.0.12:8888 127.0.0.13:8888)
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

config="$state/haproxy.cfg"
instance_args=()
for a in "${instances[@]}"; do instance_args+=(--instance "$a"); done
deploy/make-config haproxy --listen "$listen" --cert "$cert" \
  --admin-socket "$state/haproxy.sock" "${instance_args[@]}" >"$config"

VELMORA_DEMO_ADDRESS=$backend_address VELMORA_DEMO_USER=$user VELMORA_DEMO_PASSWORD=$password \
  "$backend" &
pids+=($!)
wait_listening "$backend_address" 24150 "${pids[-1]}" "the demo back end"

for a in "${instances[@]}"; do
  VELMORA_LISTEN=$a VELMORA_BACKEND_HOST=$backend_address VELMORA_BACKEND_SOURCE=${a%:*} \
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
serve_until_interrupted
