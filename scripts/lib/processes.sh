# Sourced by the scripts that start the demo back end and Velmora (run.sh,
# cluster.sh): checks their programs, starts processes that Ctrl+C, a failure
# or the script's end stops, waits until each listens, and then until Ctrl+C,
# saying so when one of them ends meanwhile. The script sets `me` (its name in
# messages) before sourcing this.
. "$(dirname "${BASH_SOURCE[0]}")/waiting.sh"

# Stops the script unless every FILE is an executable (the build's programs).
require_programs() {
  for program in "$@"; do
    [ -x "$program" ] || { echo "$me: $program is missing (make build)" >&2; exit 1; }
  done
}

# The processes started so far, and what each is; stop_all ends them all, once.
pids=()
declare -A what=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# wait_listening HOST PORT PID WHAT: waits (at most 30 s) until something
# listens at HOST:PORT; stops the script, saying so, when process PID ends
# first or nothing listens by then.
wait_listening() {
  what[$3]=$4
  until_listening "$1" "$2" "$3" "$4" || exit 1
}

# Waits until Ctrl+C (or SIGTERM) while the processes run. One that ends
# meanwhile is named, with how it ended, and the others go on: a stopped
# instance or back end is something to look at, not the end of the rest. When
# none is left, the script ends.
serve_until_interrupted() {
  local running=("${pids[@]}") pid status p rest
  while [ "${#running[@]}" -gt 0 ]; do
    pid= status=0
    wait -n -p pid "${running[@]}" || status=$?
    [ -n "$pid" ] || continue
    rest=()
    for p in "${running[@]}"; do [ "$p" = "$pid" ] || rest+=("$p"); done
    running=("${rest[@]}")
    if [ "$status" -gt 128 ]; then
      status="signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
    else
      status="status $status"
    fi
    echo "$me: ${what[$pid]:-process $pid} (pid $pid) ended with $status;" \
      "${#running[@]} still running (Ctrl+C stops them)" >&2
  done
  echo "$me: every process has ended" >&2
}
