#!/usr/bin/env bash
# Runs every benchmark program that the build made (build/bench/*), each with
# its figures also written as JSON, then prints one table of the project's
# figures, each against its goal. The raw output, the JSON and the table
# (report.md) are kept in <build>/bench-results/.
#
#   scripts/bench.sh [build-dir]
#
# Cores: when the script itself runs pinned (taskset -c 0,1 make bench), every
# benchmark keeps to those cores; VELMORA_BENCH_CORES=0,1 asks for the same.
# The goals are stated for two cores. Exit status 1 when a benchmark program
# fails; a figure that misses its goal is shown as such, not as a failure.
set -euo pipefail
build=${1:-build}
results="$build/bench-results"
mkdir -p "$results"
rm -f "$results"/*.json "$results"/*.txt "$results"/report.md

# The cores this script may use, as a taskset list, when fewer than all.
if [ -z "${VELMORA_BENCH_CORES:-}" ] && [ "$(nproc)" -lt "$(nproc --all)" ]; then
  VELMORA_BENCH_CORES=$(taskset -pc $$ | sed 's/.*: *//')
fi
pin=()
if [ -n "${VELMORA_BENCH_CORES:-}" ]; then
  export VELMORA_BENCH_CORES
  pin=(taskset -c "$VELMORA_BENCH_CORES")
fi

status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  if ! "${pin[@]}" "$b" --benchmark_counters_tabular=true \
      --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      2>&1 | tee "$results/$name.txt"; then
    echo "!! $name failed"
    status=1
  fi
done

cores=${VELMORA_BENCH_CORES:-all}
cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)
python3 - "$results" "$cores" "$cpu" <<'EOF' | tee "$results/report.md"
import json, os, re, subprocess, sys, datetime

results, cores, cpu = sys.argv[1], sys.argv[2], sys.argv[3]

def load(name):
    try:
        with open(os.path.join(results, name + ".json")) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []

def text(name):
    try:
        with open(os.path.join(results, name + ".txt")) as f:
            return f.read()
    except OSError:
        return ""

def find(runs, prefix):
    """The first run whose name is prefix or starts with prefix + '/', without error."""
    for r in runs:
        n = r.get("name", "")
        if (n == prefix or n.startswith(prefix + "/")) and not r.get("error_occurred"):
            return r
    return None

def ns(run):
    """Real time of one iteration in nanoseconds."""
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["real_time"] * scale

rows = []  # (figure, goal, value text, verdict)

def row(figure, goal, value, fmt, ok=None):
    if value is None:
        rows.append((figure, goal, "not measured", "—"))
        return
    verdict = "—" if ok is None else ("met" if ok(value) else "MISSED")
    rows.append((figure, goal, fmt.format(value), verdict))

protocol = load("protocol_bench")
r = find(protocol, "BM_buildResponse")
row("Reply reassembly (buildResponse), MB/s", "≥ 200",
    r["bytes_per_second"] / 1e6 if r else None, "{:.0f}", lambda v: v >= 200)
r = find(protocol, "BM_assembleMessage_PATQ")
row("PATQ request assembly, ns", "< 1,000", ns(r) if r else None, "{:.0f}", lambda v: v < 1000)
r = find(protocol, "BM_ScrambleText64")
row("Scramble 64 characters, ns", "—", ns(r) if r else None, "{:.0f}")
r = find(protocol, "BM_UnscrambleText64")
row("Unscramble 64 characters, ns", "—", ns(r) if r else None, "{:.0f}")

exchange = load("exchange_bench")
plain, exch = find(exchange, "BM_PlainRoundTrip"), find(exchange, "BM_Exchange")
row("Exchange / plain loopback round trip (login request)", "≤ 1.30",
    ns(exch) / ns(plain) if plain and exch else None, "{:.2f}", lambda v: v <= 1.3)
r = find(exchange, "BM_ExchangeSessionsAtOnce")
row("Exchanges/s, 64 sessions at once", "≥ 5,000",
    r.get("exchanges/s") if r else None, "{:,.0f}", lambda v: v >= 5000)

web = load("web_bench")
page, nginx = find(web, "BM_PageWithLiveSession"), find(web, "BM_NginxSameBytesStatic")
if page and nginx:
    row("Page rate with a live session / nginx, same bytes static", "≥ 0.5",
        page["items_per_second"] / nginx["items_per_second"], "{:.2f}", lambda v: v >= 0.5)
    rows[-1] = rows[-1][:2] + ("{} ({:,.0f}/s vs {:,.0f}/s)".format(
        rows[-1][2], page["items_per_second"], nginx["items_per_second"]),) + rows[-1][3:]
else:
    rows.append(("Page rate with a live session / nginx, same bytes static", "≥ 0.5",
                 "not measured (nginx missing?)" if page else "not measured", "—"))
r = find(web, "BM_IdleSessionMemory")
row("Memory per idle session (10,000 sessions), KiB", "< 64",
    r.get("KiB/session") if r else None, "{:.1f}", lambda v: v < 64)
r = find(web, "BM_LatencyWith256Held")
row("Page latency p99 with 256 requests held in slow handlers, ms", "< 5",
    r.get("p99_ms") if r else None, "{:.2f}", lambda v: v < 5)

flow = load("flow_bench")
velmora, bare = find(flow, "BM_VelmoraFlow"), find(flow, "BM_BareExchanges")
if velmora and bare and velmora.get("flows/s"):
    ratio = bare["flows/s"] / velmora["flows/s"]
    row("Flow (open, log in, search) through Velmora / its 2 bare exchanges, 64 lean browsers",
        "≤ 2.00", ratio, "{:.2f}", lambda v: v <= 2)
    rows[-1] = rows[-1][:2] + ("{} ({:,.0f} vs {:,.0f} flows/s)".format(
        rows[-1][2], velmora["flows/s"], bare["flows/s"]),) + rows[-1][3:]
else:
    row("Flow (open, log in, search) through Velmora / its 2 bare exchanges, 64 lean browsers",
        "≤ 2.00", None, "")
html = find(flow, "BM_VelmoraFlowHtmlClient")
if html and bare and html.get("flows/s"):
    rows.append(("The same flow with the page tests' HTML-reading client", "—",
                 "{:.2f} ({:,.0f} flows/s)".format(bare["flows/s"] / html["flows/s"],
                                                  html["flows/s"]), "—"))
row("Search page latency p99 under those 64 browsers, ms", "—",
    velmora.get("search_p99_ms") if velmora else None, "{:.2f}")
grid = {n: find(flow, "BM_RenderGrid/" + str(n)) for n in (0, 20, 2000)}
per_row = {}
if all(grid.values()):
    for n in (20, 2000):
        per_row[n] = (ns(grid[n]) - ns(grid[0])) / n
for n in (20, 2000):
    row("Grid render, {:,} rows: ns a row over the empty grid".format(n), "linear",
        per_row.get(n), "{:.0f}")
row("Grid render per row, 2,000 rows / 20 rows", "≤ 2 (linear)",
    per_row[2000] / per_row[20] if per_row else None, "{:.2f}", lambda v: v <= 2)

demo = load("demo_backend_bench")
r = next((x for x in demo if x.get("name", "").startswith("BM_PatqConnectionPerRequest")
          and x.get("threads") == 64 and not x.get("error_occurred")), None)
row("Demo back end PATQ, a connection per request, 64 clients, /s", "— (stand-in)",
    r.get("requests/s") if r else None, "{:,.0f}")

ran = sorted(f[:-5] for f in os.listdir(results) if f.endswith(".json"))
print()
print("## Velmora benchmark figures")
print()
print("- Command: `{}`".format(os.environ.get("VELMORA_BENCH_COMMAND", "make bench")))
print("- Machine: {} cores usable (nproc), cores used: {}; CPU: {}".format(
    subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip(), cores, cpu))
print("- Date: {}; load average at the end: {}".format(
    datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    open("/proc/loadavg").read().split()[0:3]))
print("- Programs: {}".format(", ".join(ran) if ran else "none"))
if cores == "all":
    print("- web_bench runs itself and nginx on cores 0-3 (VELMORA_BENCH_CORES to change)")
print()
print("| Figure | Goal | Measured | |")
print("|---|---|---|---|")
for figure, goal, value, verdict in rows:
    print("| {} | {} | {} | {} |".format(figure, goal, value, verdict))
EOF
exit $status
