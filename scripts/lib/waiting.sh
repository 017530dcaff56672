# The one way the scripts and the tests' scripts wait until a program they
# started is ready: until it listens, or until its output shows a text. Sourced;
# POSIX sh, except that until_listening needs bash (/dev/tcp). Each waits at
# most SECONDS (default 30) and returns 0 once the program is ready; 1, saying
# why on stderr (as "$me: ..."), when process PID ends first or the time passes.

# until_listening HOST PORT PID WHAT [SECONDS]: until something accepts a TCP
# connection at HOST:PORT.
until_listening() {
  _left=$(( ${5:-30} * 10 ))
  while [ "$_left" -gt 0 ]; do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { echo "${me:-$0}: $4 did not start" >&2; return 1; }
    _left=$((_left - 1))
    sleep 0.1
  done
  echo "${me:-$0}: $4 is not listening on $1:$2" >&2
  return 1
}

# until_output FILE TEXT PID WHAT [SECONDS]: until FILE holds TEXT (as it is,
# not a pattern).
until_output() {
  _left=$(( ${5:-30} * 10 ))
  while [ "$_left" -gt 0 ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || {
      grep -qF -- "$2" "$1" 2>/dev/null && return 0
      echo "${me:-$0}: $4 ended before it was ready" >&2
      return 1
    }
    _left=$((_left - 1))
    sleep 0.1
  done
  echo "${me:-$0}: $4 was not ready within ${5:-30} s" >&2
  return 1
}
