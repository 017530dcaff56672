#!/usr/bin/env python3
"""The table of Velmora's figures, each against its goal, from one bench run.

    scripts/bench_report.py RESULTS-DIR [CORES]

Reads what scripts/bench.sh left in RESULTS-DIR: http.json (the HTTP figures
measured from outside the server by scripts/bench_http.py) and one JSON file a
benchmark program (build/bench/*, Google Benchmark's format), and cluster.json
when `make load-cluster` left one there (bench.sh keeps it). Prints Markdown:
the run's machine and cores, then the figures measured from outside, then the
cluster's (with the time they were taken), then the in-process figures (client
and server in one process, so they show a part's own cost, not what a browser
gets). CORES is the taskset list the in-process
programs ran on, "all" when not pinned.
"""

import datetime
import json
import os
import subprocess
import sys


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    results = sys.argv[1]
    cores = sys.argv[2] if len(sys.argv) == 3 else "all"
    report = Report(results)
    print_header(results, cores, report.http)
    report.outside()
    report.print_rows("Measured from outside the server (wrk, nginx, /proc)")
    if report.cluster():
        report.print_rows(report.cluster_title)
    report.in_process()
    report.print_rows("In-process figures (client and server in one process)")
    report.print_notes()
    return 0


def load(results, name):
    try:
        with open(os.path.join(results, name + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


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


class Report:
    def __init__(self, results):
        self.results = results
        self.http = load(results, "http")
        self.rows = []  # (figure, goal, value text, verdict)
        self.notes = []

    def benchmarks(self, name):
        data = load(self.results, name)
        return data.get("benchmarks", []) if data else []

    def row(self, figure, goal, value, fmt, ok=None, extra=""):
        if value is None:
            self.rows.append((figure, goal, "not measured", "—"))
            return
        verdict = "—" if ok is None else ("met" if ok(value) else "MISSED")
        self.rows.append((figure, goal, fmt.format(value) + extra, verdict))

    def print_rows(self, title):
        print()
        print("### " + title)
        print()
        print("| Figure | Goal | Measured | |")
        print("|---|---|---|---|")
        for figure, goal, value, verdict in self.rows:
            print("| {} | {} | {} | {} |".format(figure, goal, value, verdict))
        self.rows = []

    def print_notes(self):
        if self.notes:
            print()
            for n in self.notes:
                print("- " + n)

    # ---- from outside ---------------------------------------------------------

    def outside(self):
        h = self.http
        if not h:
            self.row("HTTP figures (scripts/bench_http.py)", "—", None, "")
            return
        if "page" in h:
            self.http_rates(h)
        if "memory" in h:
            self.memory(h["memory"])

    @staticmethod
    def kernel_share(us, nginx_us=None):
        """What of a CPU figure the kernel spent (stime), when the run gave it."""
        if us is None:
            return ""
        return "; in the kernel {:.0f}{}".format(
            us, "" if nginx_us is None else " (nginx {:.0f})".format(nginx_us))

    def http_rates(self, h):
        page, nginx, search = h["page"], h["nginx"], h["search"]
        self.row("Page GET with a live session (20-row grid) / nginx, same bytes, same wrk",
                 "≥ 0.5", h["page_vs_nginx"], "{:.2f}", lambda v: v >= 0.5,
                 " ({:,.0f}/s vs {:,.0f}/s; runs {})".format(
                     page["requests_per_s"], nginx["requests_per_s"],
                     ", ".join("{:.2f}".format(r) for r in h["page_vs_nginx_runs"])))
        self.row("Server CPU per page GET, µs (nginx: {:.0f})".format(
            nginx["cpu_us_per_request"]), "—", page["cpu_us_per_request"], "{:.0f}",
            extra=" ({:.2f} cores busy; nginx {:.2f}){}".format(
                page["cores_busy"], nginx["cores_busy"], self.kernel_share(
                    page.get("kernel_us_per_request"), nginx.get("kernel_us_per_request"))))
        # What the rate would be with both on two cores of their own: others' work on
        # a shared machine moves the rates, but hardly the CPU time a request costs.
        self.row("The same from CPU time: nginx's µs per GET / Velmora's", "—",
                 nginx["cpu_us_per_request"] / page["cpu_us_per_request"], "{:.2f}")
        self.row("Page GET p99 under 64 sessions, ms (nginx: {:.2f})".format(nginx["p99_ms"]),
                 "—", page["p99_ms"], "{:.2f}")
        self.row("Server CPU per search (event post + page GET + one exchange), µs", "≤ 150",
                 search.get("cpu_us_per_search"), "{:.0f}", lambda v: v <= 150,
                 " ({:,.0f} searches/s, {:.2f} cores busy){}".format(
                     search.get("searches_per_s", 0), search["cores_busy"],
                     self.kernel_share(search.get("kernel_us_per_search"))))
        self.row("Search p99, 64 sessions searching at once, ms", "≤ 5",
                 search.get("search_p99_ms"), "{:.2f}", lambda v: v <= 5,
                 " (p50 {:.2f})".format(search.get("search_p50_ms", 0)))
        errors = sum(h[k]["errors"] for k in ("page", "nginx", "search"))
        c = h["cores"]
        where = ("the server (and nginx) on cores {}, wrk on cores {}, the demo back end on "
                 "cores {}".format(c["server"], c["client"], c["backend"]))
        if c["shared"]:
            where = ("fewer than four cores: the server, nginx, wrk and the demo back end all "
                     "share cores {}, so the client's work counts against the server".format(
                         c["server"]))
        self.notes.append(
            "HTTP figures: {}; {} connections, each its own session; median of {} runs of {} s "
            "each, Velmora and nginx one after the other in each run; {} unexpected answers or "
            "socket errors. Page {:,} bytes (nginx sends the same body and headers).".format(
                where, h["connections"], h["runs"], h["seconds"], int(errors), h["page_bytes"]))
        self.notes.append("wrk: `{}` (page), the same against nginx, `{}` (search).".format(
            h["commands"]["page"], h["commands"]["search"]))
        stolen = [h[k].get("cores_stolen") for k in ("page", "nginx", "search")]
        if None not in stolen:
            self.notes.append(
                "Cores the hypervisor took during the runs (steal in /proc/stat; 0 on a machine "
                "of its own): page {:.2f}, nginx {:.2f}, search {:.2f}.".format(*stolen))

    def memory(self, memory):
        states = memory["states"]
        for key, label in (("fresh", "fresh"), ("logged_in", "logged in")):
            self.row("Resident memory per session, {} ({:,} sessions), KiB".format(
                label, memory["sessions"]), "—", states[key]["kib_per_session"], "{:.1f}")
        self.row("Resident memory per session after login and one 20-row search "
                 "({:,} sessions), KiB".format(memory["sessions"]), "≤ 40",
                 states["after_search"]["kib_per_session"], "{:.1f}", lambda v: v <= 40)
        self.row("Resident memory after those sessions end / before they started", "≤ 1.10",
                 memory["after_end_ratio"], "{:.2f}", lambda v: v <= 1.10,
                 " ({:,} → {:,} → {:,} KiB)".format(
                     memory["baseline_kib"], states["after_search"]["resident_kib"],
                     memory["after_end_kib"]))

    # ---- several instances behind HAProxy (make load-cluster) ------------------

    def cluster(self):
        path = os.path.join(self.results, "cluster.json")
        c = load(self.results, "cluster")
        if not c:
            return False
        taken = datetime.datetime.fromtimestamp(os.path.getmtime(path)).astimezone()
        self.cluster_title = "Several instances behind HAProxy (`make load-cluster`, {}{})".format(
            taken.strftime("%Y-%m-%d %H:%M %Z"), "" if c.get("pinned") else ", not pinned")

        def figure(kind, instances, balancer, tls):
            for f in c.get("figures", []):
                through = "HAProxy" in f["name"]
                if (f["kind"] == kind and f["instances"] == instances and through == balancer
                        and ("TLS" in f["name"]) == tls):
                    return f
            return None

        for f in c.get("figures", []):
            self.row("Searches/s: {}".format(f["name"]), "—", f["searches_per_second"],
                     "{:,.0f}", extra=" (p50 {:.2f} ms, p99 {:.2f} ms; {} failed{})".format(
                         f["p50_ms"], f["p99_ms"], f["failed"],
                         "; {:.2f} cores taken by the hypervisor".format(f["cores_stolen"])
                         if "cores_stolen" in f else ""))
        one, two, three = (figure("saturated", n, True, True) for n in (1, 2, 3))
        if one and two and three and one["searches_per_second"] > 0:
            rate = one["searches_per_second"]
            self.row("Rate the 2nd instance adds / one instance's (TLS, saturated)", "≥ 0.8",
                     (two["searches_per_second"] - rate) / rate, "{:.2f}", lambda v: v >= 0.8)
            self.row("Rate the 3rd instance adds / one instance's (TLS, saturated)", "≥ 0.8",
                     (three["searches_per_second"] - two["searches_per_second"]) / rate,
                     "{:.2f}", lambda v: v >= 0.8)
        straight = figure("paced", 1, False, False)
        for label, tls in (("plain HTTP", False), ("TLS", True)):
            through = figure("paced", 1, True, tls)
            if straight and through and straight["p50_ms"] > 0:
                self.row("HAProxy's p50 cost, {}, {:,.0f} searches/s offered to 1 instance, %".format(
                    label, c.get("paced_searches_per_second", 0)), "< 10",
                    100 * (through["p50_ms"] / straight["p50_ms"] - 1), "{:+.1f}",
                    lambda v: v < 10, " ({:.2f} ms vs {:.2f} ms straight)".format(
                        through["p50_ms"], straight["p50_ms"]))
        k = c.get("kill")
        if k:
            self.row("Kill 1 of 3: steps failed (after marked down)", "—", k["failed_steps"],
                     "{}", extra=" ({} after; {} browsers lost their session; marked down after "
                     "{:.0f} ms; all logged in again {:.0f} ms after the kill)".format(
                         k["failed_after_marked_down"], k["victims"], k["marked_down_ms"],
                         k["recovered_ms"]))
        return True

    # ---- in-process -------------------------------------------------------------

    def in_process(self):
        protocol = self.benchmarks("protocol_bench")
        r = find(protocol, "BM_buildResponse")
        self.row("Reply reassembly (buildResponse), MB/s", "≥ 200",
                 r["bytes_per_second"] / 1e6 if r else None, "{:.0f}", lambda v: v >= 200)
        r = find(protocol, "BM_assembleMessage_PATQ")
        self.row("PATQ request assembly, ns", "< 1,000", ns(r) if r else None, "{:.0f}",
                 lambda v: v < 1000)
        r = find(protocol, "BM_ScrambleText64")
        self.row("Scramble 64 characters, ns", "—", ns(r) if r else None, "{:.0f}")
        r = find(protocol, "BM_UnscrambleText64")
        self.row("Unscramble 64 characters, ns", "—", ns(r) if r else None, "{:.0f}")

        exchange = self.benchmarks("exchange_bench")
        plain, exch = find(exchange, "BM_PlainRoundTrip"), find(exchange, "BM_Exchange")
        self.row("Exchange / plain loopback round trip (login request)", "≤ 1.30",
                 ns(exch) / ns(plain) if plain and exch else None, "{:.2f}",
                 lambda v: v <= 1.3)
        r = find(exchange, "BM_ExchangeSessionsAtOnce")
        self.row("Exchanges/s, 64 sessions at once", "≥ 5,000",
                 r.get("exchanges/s") if r else None, "{:,.0f}", lambda v: v >= 5000)

        web = self.benchmarks("web_bench")
        r = find(web, "BM_IdleSessionMemory")
        self.row("Memory per idle session (10,000 sessions, a bench form), KiB", "< 64",
                 r.get("KiB/session") if r else None, "{:.1f}", lambda v: v < 64)
        r = find(web, "BM_LatencyWith256Held")
        self.row("Page latency p99 with 256 requests held in slow handlers, ms", "< 5",
                 r.get("p99_ms") if r else None, "{:.2f}", lambda v: v < 5)

        flow = self.benchmarks("flow_bench")
        velmora, bare = find(flow, "BM_VelmoraFlow"), find(flow, "BM_BareExchanges")
        if velmora and bare and velmora.get("flows/s"):
            self.row("Flow (open, log in, search) through Velmora / its 2 bare exchanges, "
                     "64 lean browsers", "≤ 2.00", bare["flows/s"] / velmora["flows/s"],
                     "{:.2f}", lambda v: v <= 2, extra=" ({:,.0f} vs {:,.0f} flows/s)".format(velmora["flows/s"],
                                                                  bare["flows/s"]))
        else:
            self.row("Flow (open, log in, search) through Velmora / its 2 bare exchanges",
                     "≤ 2.00", None, "")
        grid = {n: find(flow, "BM_RenderGrid/" + str(n)) for n in (0, 20, 2000)}
        if grid[20]:
            self.row("Page render with a 20-row grid, µs", "—", ns(grid[20]) / 1e3, "{:.1f}")
        per_row = {}
        if all(grid.values()):
            for n in (20, 2000):
                per_row[n] = (ns(grid[n]) - ns(grid[0])) / n
        for n in (20, 2000):
            self.row("Grid render, {:,} rows: ns a row over the empty grid".format(n),
                     "linear", per_row.get(n), "{:.0f}")
        self.row("Grid render per row, 2,000 rows / 20 rows", "≤ 2 (linear)",
                 per_row[2000] / per_row[20] if per_row else None, "{:.2f}",
                 lambda v: v <= 2)

        demo = self.benchmarks("demo_backend_bench")
        r = next((x for x in demo if x.get("name", "").startswith("BM_PatqConnectionPerRequest")
                  and x.get("threads") == 64 and not x.get("error_occurred")), None)
        self.row("Demo back end PATQ, a connection per request, 64 clients, /s",
                 "— (stand-in)", r.get("requests/s") if r else None, "{:,.0f}")


def print_header(results, cores, http):
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    ran = sorted(f[:-5] for f in os.listdir(results) if f.endswith(".json"))
    print("## Velmora benchmark figures")
    print()
    print("- Command: `{}`".format(os.environ.get("VELMORA_BENCH_COMMAND", "make bench")))
    print("- Machine: {} cores usable (nproc), in-process programs on cores: {}; CPU: {}".format(
        subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip(), cores, cpu))
    print("- Date: {}; load average at the end: {}".format(
        datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        open("/proc/loadavg").read().split()[0:3]))
    print("- Results: {}".format(", ".join(ran) if ran else "none"))


if __name__ == "__main__":
    sys.exit(main())
