#!/usr/bin/env bash
# Start-up and stop of the program: a port already in use gives a log line, a
# message on stderr and status 1; SIGTERM ends a running server with status 0;
# an invalid setting stops start-up with a clear message.
set -u
velmora=$1
dir=$(dirname "$velmora")
log="$dir/velmora.log"
work=$(mktemp -d)
trap 'kill $first 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/../../scripts/lib/waiting.sh"
# started OUT WHAT: waits (at most 10 s) until the server window in file OUT
# shows its last line, so that the address to open above it is whole; fails,
# showing the window, when the server $first ends first or it does not show
# in time.
started() {
  until_output "$1" 'Press Ctrl+C to stop.' "$first" "$2" 10 || { cat "$1"; fail "$2 did not start"; }
}

"$velmora" --version | grep -q '^velmora ' || fail "--version"
"$velmora" --help | grep -q 'VELMORA_BACKEND_HOST' || fail "--help"

for setting in "VELMORA_BACKEND_HOST=not-an-address" "VELMORA_BACKEND_HOST=256.1.1.1" \
               "VELMORA_SCRAMBLE_KEY=ab" "VELMORA_STYLESHEET_HOST=bad/host" \
               "VELMORA_LISTEN=8888" "VELMORA_LISTEN=localhost:8888" \
               "VELMORA_TRUSTED_PROXIES=10.0.0.0/33" "VELMORA_COOKIE_SECURE=yes" \
               "VELMORA_BACKEND_SOURCE=127.0.0" "VELMORA_BACKEND_SOURCE=192.0.2.1"; do
  before=$( [ -f "$log" ] && wc -l <"$log" || echo 0)
  env "$setting" "$velmora" >/dev/null 2>"$work/err" && fail "$setting accepted"
  grep -q "${setting%%=*}" "$work/err" || fail "$setting: message does not name the setting"
  # The start-up log gets invalid settings too.
  tail -n 1 "$log" | grep -q "${setting%%=*}" || fail "$setting: not in $log"
  [ "$(wc -l <"$log")" -gt "$before" ] || fail "$setting: no line appended to $log"
done

# A refused value is never echoed, on stderr or in the log: a value set by
# mistake may be a secret meant for somewhere else.
for name in VELMORA_SCRAMBLE_KEY VELMORA_BACKEND_HOST VELMORA_BACKEND_SOURCE VELMORA_STYLESHEET_HOST \
            VELMORA_LISTEN VELMORA_TRUSTED_PROXIES VELMORA_COOKIE_SECURE VELMORA_MAX_EVENTS; do
  timeout 20 env "$name=Zq-Secret/4471" "$velmora" >/dev/null 2>"$work/err" && fail "$name=Zq-Secret/4471 accepted"
  grep -q "$name" "$work/err" || fail "$name: message does not name the setting"
  if grep -q "Zq-Secret" "$work/err" "$log"; then fail "$name: the refused value is echoed"; fi
done

# A misspelt setting stops start-up, naming it and the nearest setting; the
# demo back end's settings are let through.
VELMORA_BACKEND=10.1.1.1 "$velmora" >/dev/null 2>"$work/err" && fail "VELMORA_BACKEND accepted"
grep -q "VELMORA_BACKEND is not a setting (the nearest is VELMORA_BACKEND_HOST)" "$work/err" ||
  { cat "$work/err"; fail "misspelt setting: message"; }
VELMORA_DEMO_USER=someone "$velmora" --check >/dev/null 2>"$work/err" || fail "VELMORA_DEMO_USER refused"

# --check: the settings in effect, defaults marked; 1 for an invalid one; it never listens.
VELMORA_LISTEN=127.0.0.1:8888 "$velmora" --check >"$work/check" 2>&1 || fail "--check: status"
grep -qx "VELMORA_LISTEN=127.0.0.1:8888" "$work/check" || { cat "$work/check"; fail "--check: a setting"; }
grep -qx "VELMORA_BACKEND_HOST=127.0.0.1 (default)" "$work/check" || fail "--check: a default"
VELMORA_LISTEN=8888 "$velmora" --check >/dev/null 2>"$work/err" && fail "--check: an invalid setting passed"
grep -q VELMORA_LISTEN "$work/err" || fail "--check: message does not name the setting"

# --check --env-file: the settings of a file in the unit's EnvironmentFile
# syntax, every problem reported with its line, the process's own settings
# left out; the example file passes as it stands.
cat >"$work/settings" <<'EOF'
# A settings file with a problem on lines 3, 4, 6 and 8.
VELMORA_LISTEN="127.0.0.1:8888"
VELMORA_ACESS_LOG=1
VELMORA_DRAIN_SECONDS=soon
VELMORA_MAX_EVENTS = 100
VELMORA_COOKIE_SECURE='yes'
VELMORA_DEMO_USER=someone
not an assignment
EOF
VELMORA_LISTEN=8888 "$velmora" --check --env-file "$work/settings" >"$work/out" 2>"$work/err" &&
  fail "--env-file: a file with problems passed"
for expected in "settings: line 3: VELMORA_ACESS_LOG is not a setting (the nearest is VELMORA_ACCESS_LOG)" \
                "settings: line 4: VELMORA_DRAIN_SECONDS: " \
                "settings: line 6: VELMORA_COOKIE_SECURE: " \
                "settings: line 8: not NAME=value"; do
  grep -qF "$expected" "$work/err" || { cat "$work/err"; fail "--env-file: no '$expected'"; }
done
[ "$(wc -l <"$work/err")" = 4 ] || { cat "$work/err"; fail "--env-file: a problem too many"; }
sed -i -e '3d;4d;6d;8d' "$work/settings"
VELMORA_LISTEN=8888 "$velmora" --check --env-file "$work/settings" >"$work/out" 2>&1 ||
  { cat "$work/out"; fail "--env-file: a valid file"; }
grep -qx "VELMORA_LISTEN=127.0.0.1:8888" "$work/out" || { cat "$work/out"; fail "--env-file: the file's value"; }
grep -qx "VELMORA_MAX_EVENTS=100" "$work/out" || { cat "$work/out"; fail "--env-file: blanks around '='"; }
example=$(dirname "$0")/../../deploy/systemd/velmora.default
"$velmora" --check --env-file "$example" >/dev/null 2>"$work/err" || { cat "$work/err"; fail "the example file"; }
"$velmora" --check --env-file "$work/missing" 2>"$work/err" && fail "--env-file: a missing file passed"
grep -q "missing: cannot be read" "$work/err" || fail "--env-file: a missing file's message"
# Without a file, every problem of the environment, not only the first.
VELMORA_LISTEN=8888 VELMORA_COOKIE_SECURE=yes "$velmora" --check >/dev/null 2>"$work/err" && fail "--check passed"
grep -q VELMORA_LISTEN "$work/err" && grep -q VELMORA_COOKIE_SECURE "$work/err" ||
  { cat "$work/err"; fail "--check: not every problem"; }

# Under systemd the error goes to stderr (the journal) only.
for marker in INVOCATION_ID=0123456789abcdef JOURNAL_STREAM=8:1234; do
  before=$(wc -l <"$log")
  env "$marker" VELMORA_LISTEN=nonsense "$velmora" >/dev/null 2>"$work/err" && fail "$marker: accepted"
  grep -q VELMORA_LISTEN "$work/err" || fail "$marker: nothing on stderr"
  [ "$(wc -l <"$log")" = "$before" ] || fail "$marker: a line was written to $log"
done

"$velmora" >"$work/first.out" 2>&1 &
first=$!
# The server window shows the address to open once the server listens.
started "$work/first.out" "first server"
grep -q 'http://' "$work/first.out" || fail "server window shows no address"
# The window names the program and the one version --version prints.
version=$("$velmora" --version | cut -d' ' -f2)
grep -qx "Velmora $version" "$work/first.out" || { cat "$work/first.out"; fail "banner"; }
grep -v '^ts=' "$work/first.out" | grep -qi 'version' && { cat "$work/first.out"; fail "the window shows a second version"; }
curl -s -o /dev/null http://127.0.0.1:8888/ || fail "first server does not answer"

before=$( [ -f "$log" ] && wc -l <"$log" || echo 0)
"$velmora" >/dev/null 2>"$work/second.err"
status=$?
[ "$status" = 1 ] || fail "second server exited $status, expected 1"
[ -s "$work/second.err" ] || fail "nothing on stderr"
# The message says which address is taken and which setting names it.
grep -q 'Address and port already in use\. 0\.0\.0\.0:8888 is taken: .*VELMORA_LISTEN' "$work/second.err" ||
  { cat "$work/second.err"; fail "port in use: the message names neither the address nor the setting"; }
after=$(wc -l <"$log")
[ "$after" -gt "$before" ] || fail "no line appended to $log"
tail -n 1 "$log" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' || fail "log line has no date and time"

kill -TERM "$first"
wait "$first"
status=$?
[ "$status" = 0 ] || fail "SIGTERM: exited $status, expected 0"

# VELMORA_LISTEN: an address of its own, IPv4 and IPv6; the window names it.
for listen in "127.0.0.41:8888" "[::1]:8888"; do
  VELMORA_LISTEN=$listen "$velmora" >"$work/listen.out" 2>&1 &
  first=$!
  started "$work/listen.out" "$listen:"
  grep -qF "listening on $listen" "$work/listen.out" || { cat "$work/listen.out"; fail "$listen: window"; }
  url="http://$listen/healthz"
  [ "$(curl -s "$url")" = ok ] || fail "$listen: /healthz"
  curl -s -o /dev/null "http://127.0.0.1:8888/" && fail "$listen: also answers on 127.0.0.1:8888"
  kill -TERM "$first"
  wait "$first" || fail "$listen: SIGTERM status"
done
echo "1 passed, 0 failed"
