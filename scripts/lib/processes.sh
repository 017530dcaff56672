# Sourced by the scripts that start the demo back end and Velmora (run.sh,
# cluster.sh): checks their programs, starts processes that Ctrl+C, a failure
# or the script's end stops, and waits until each listens. The script sets `me`
# (its name in messages) before sourcing this.

# Stops the script unless every FILE is an executable (the build's programs).
require_programs() {
  for program in "$@"; do
    [ -x "$program" ] || { echo "$me: $program is missing (make build)" >&2; exit 1; }
  done
}

# The processes started so far; stop_all ends them all, once.
pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all INT TERM EXIT

# wait_listening HOST PORT PID WHAT: waits (at most 30 s) until something
# listens at HOST:PORT; stops the script, saying so, when process PID ends
# first or nothing listens by then.
wait_listening() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { echo "$me: $4 did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "$me: $4 is not listening on $1:$2" >&2
  exit 1
}
