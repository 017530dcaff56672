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
import statistics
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
    report.print_rows("Goals: Velmora against the floor and nginx (wrk, /proc)")
    report.side_by_side()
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
        """The goals set against the floor and nginx, then every HTTP figure side by
        side (printed by side_by_side)."""
        h = self.http
        if not h:
            self.row("HTTP figures (scripts/bench_http.py)", "—", None, "")
            return
        if "figures" in h:
            self.goals(h)
        if "memory" in h:
            self.memory(h["memory"])
        self.row("Exchange / plain loopback round trip (login request; in-process)", "≤ 1.30",
                 self.exchange_ratio(), "{:.2f}", lambda v: v <= 1.3)

    def exchange_ratio(self):
        exchange = self.benchmarks("exchange_bench")
        plain, exch = find(exchange, "BM_PlainRoundTrip"), find(exchange, "BM_Exchange")
        return ns(exch) / ns(plain) if plain and exch else None

    def figure(self, kind, target):
        return self.http["figures"].get(kind, {}).get(target)

    def ratio(self, kind, a, b, key, difference=False):
        """Each round's a / b (or a - b) of one figure, and their median; None when
        either was not measured."""
        fa, fb = self.figure(kind, a), self.figure(kind, b)
        if not fa or not fb:
            return None, []
        rounds = []
        for ra, rb in zip(fa["runs"], fb["runs"]):
            va, vb = ra.get(key), rb.get(key)
            if va is None or vb is None or (not difference and not vb):
                continue
            rounds.append(va - vb if difference else va / vb)
        return (statistics.median(rounds) if rounds else None), rounds

    @staticmethod
    def rounds_text(rounds, fmt="{:.2f}"):
        """"; rounds a, b, c" when there was more than one."""
        return "; rounds " + ", ".join(fmt.format(r) for r in rounds) if len(rounds) > 1 else ""

    def goals(self, h):
        me = h["variants"][0]
        v, f = self.figure("search_20", me), self.figure("search_20", "floor")

        def cpu(x):
            return "{:.0f} µs: user {:.0f} + kernel {:.0f}".format(
                x["cpu_us_per_search"], x["user_us_per_search"], x["kernel_us_per_search"])

        value, rounds = self.ratio("search_20", me, "floor", "cpu_us_per_search")
        self.row("Server CPU per search / the floor's (20-row grid)", "≤ 1.4 (then ≤ 1.25)",
                 value, "{:.2f}", lambda x: x <= 1.4,
                 " ({}{}; floor {}{})".format(
                     "≤ 1.25; " if value is not None and value <= 1.25 else "", cpu(v), cpu(f),
                     self.rounds_text(rounds)) if v and f else "")
        value, rounds = self.ratio("search_20", me, "floor", "user_us_per_search")
        self.row("User CPU per search / the floor's", "≤ 4", value, "{:.1f}", lambda x: x <= 4,
                 " ({:.0f} µs vs {:.1f}{})".format(
                     v["user_us_per_search"], f["user_us_per_search"], self.rounds_text(
                         rounds, "{:.1f}")) if v and f else "")
        value, rounds = self.ratio("search_20", me, "floor", "switches_per_search", True)
        self.row("Context switches per search, over the floor's", "≤ 0.5", value, "{:+.2f}",
                 lambda x: x <= 0.5, " ({:.2f} vs {:.2f}{})".format(
                     v["switches_per_search"], f["switches_per_search"],
                     self.rounds_text(rounds, "{:+.2f}")) if v and f else "")
        p, n = self.figure("page_20", me), self.figure("page_20", "nginx")
        value, rounds = self.ratio("page_20", me, "nginx", "requests_per_s")
        self.row("Page GET rate / nginx's, 20-row grid, same bytes", "≥ 0.8", value, "{:.2f}",
                 lambda x: x >= 0.8, " ({:,.0f}/s vs {:,.0f}/s{})".format(
                     p["requests_per_s"], n["requests_per_s"],
                     self.rounds_text(rounds)) if p and n else "")
        # What the rate would be with both on two cores of their own: others' work on a
        # shared machine moves the rates, but hardly the CPU time a request costs.
        value, rounds = self.ratio("page_20", "nginx", me, "cpu_us_per_request")
        self.row("The same from CPU time: nginx's CPU per GET / Velmora's", "—", value, "{:.2f}",
                 extra=" ({:.0f} µs vs {:.0f}{})".format(
                     n["cpu_us_per_request"], p["cpu_us_per_request"],
                     self.rounds_text(rounds)) if p and n else "")
        p, n = self.figure("page_1000", me), self.figure("page_1000", "nginx")
        value, rounds = self.ratio("page_1000", me, "nginx", "cpu_us_per_request")
        self.row("1,000-row grid: page GET CPU / nginx's (sendfile off), same bytes", "≤ 3", value,
                 "{:.2f}", lambda x: x <= 3, " ({:,.0f} µs vs {:,.0f}{})".format(
                     p["cpu_us_per_request"], n["cpu_us_per_request"],
                     self.rounds_text(rounds)) if p and n else "")
        s, f = self.figure("search_1000", me), self.figure("search_1000", "floor")
        value, rounds = self.ratio("search_1000", me, "floor", "cpu_us_per_search")
        self.row("1,000-row grid: search CPU / the floor's", "≤ 3", value, "{:.2f}",
                 lambda x: x <= 3, " ({:,.0f} µs vs {:,.0f}{})".format(
                     s["cpu_us_per_search"], f["cpu_us_per_search"],
                     self.rounds_text(rounds)) if s and f else "")
        s, f = self.figure("paced_20", me), self.figure("paced_20", "floor")
        value, rounds = self.ratio("paced_20", me, "floor", "search_p99_ms")
        self.row("Search p99 at half the floor's rate / the floor's p99 at the same pace", "≤ 2",
                 value, "{:.2f}", lambda x: x <= 2,
                 " ({:,.0f} searches/s offered; {:.2f} ms at {:,.0f}/s vs {:.2f} ms at {:,.0f}/s"
                 "{})".format(statistics.median(self.http["paced_rates"]), s["search_p99_ms"],
                              s["searches_per_s"], f["search_p99_ms"], f["searches_per_s"],
                              self.rounds_text(rounds)) if s and f else "")

        for label in self.http["variants"][1:]:
            value, rounds = self.ratio("search_20", label, me, "cpu_us_per_search")
            x = self.figure("search_20", label)
            self.row("Server CPU per search, {} / {}".format(label, me), "—", value, "{:.2f}",
                     extra=" ({:.0f} µs vs {:.0f}{})".format(
                         x["cpu_us_per_search"], v["cpu_us_per_search"],
                         self.rounds_text(rounds)) if x and v else "")

    # What the side-by-side table shows of each kind of run: (label, key, format).
    SIDE = {
        "page": [("GETs/s", "requests_per_s", "{:,.0f}"),
                 ("CPU per GET, µs", "cpu_us_per_request", "{:,.1f}"),
                 ("user CPU per GET, µs", "user_us_per_request", "{:,.1f}"),
                 ("kernel CPU per GET, µs", "kernel_us_per_request", "{:,.1f}"),
                 ("context switches per GET", "switches_per_request", "{:.2f}"),
                 ("GET p99, ms", "p99_ms", "{:.2f}")],
        "search": [("searches/s", "searches_per_s", "{:,.0f}"),
                   ("CPU per search, µs", "cpu_us_per_search", "{:,.1f}"),
                   ("user CPU per search, µs", "user_us_per_search", "{:,.1f}"),
                   ("kernel CPU per search, µs", "kernel_us_per_search", "{:,.1f}"),
                   ("context switches per search", "switches_per_search", "{:.2f}"),
                   ("search p50, ms", "search_p50_ms", "{:.2f}"),
                   ("search p99, ms", "search_p99_ms", "{:.2f}")],
    }
    SIDE["paced"] = SIDE["search"]
    TITLES = {"page_20": "20-row grid, page GET", "search_20": "20-row grid, search",
              "page_1000": "1,000-row grid, page GET", "search_1000": "1,000-row grid, search",
              "paced_20": "20-row grid, search at half the floor's rate"}

    def side_by_side(self):
        """Every HTTP figure of Velmora (each configuration), the floor and nginx,
        with Velmora's over the floor's and nginx's, each the median of the rounds'
        own ratios."""
        h = self.http
        if not h or "figures" not in h:
            return
        labels = h["variants"]
        me = labels[0]
        targets = labels + ["floor", "nginx"]
        columns = targets + ["{} / floor".format(me), "{} / nginx".format(me)]
        columns += ["{} / {}".format(label, me) for label in labels[1:]]
        print()
        print("### Side by side: Velmora, the floor and nginx (same cores, same wrk scripts, "
              "in turns)")
        print()
        print("| Figure | " + " | ".join(columns) + " |")
        print("|---|" + "---|" * len(columns))
        for kind, title in self.TITLES.items():
            by = h["figures"].get(kind)
            if not by:
                continue
            for label, key, fmt in self.SIDE[kind.split("_")[0]]:
                cells = []
                for t in targets:
                    x = by.get(t)
                    cells.append(fmt.format(x[key]) if x and x.get(key) is not None else "")
                for a, b in [(me, "floor"), (me, "nginx")] + [(x, me) for x in labels[1:]]:
                    value, _ = self.ratio(kind, a, b, key)
                    cells.append("{:.2f}".format(value) if value is not None else "")
                print("| {}: {} | {} |".format(title, label, " | ".join(cells)))
            cells = []
            for t in targets:
                x = by.get(t)
                cells.append("{:.2f} ({:.1f})".format(x["cores_stolen"], x["load_average"])
                             if x and "load_average" in x else "")
            print("| {}: cores stolen (load average at the start) | {} |".format(
                title, " | ".join(cells + [""] * (len(columns) - len(targets)))))
        c = h["cores"]
        where = ("Velmora, the floor and nginx on cores {}, wrk on cores {}, the back ends on "
                 "cores {}".format(c["server"], c["client"], c["backend"]))
        if c["shared"]:
            where = ("fewer than four cores: Velmora, the floor, nginx, wrk and the back ends all "
                     "share cores {}, so the client's work counts against the server".format(
                         c["server"]))
        errors = sum(x["errors"] for by in h["figures"].values() for x in by.values())
        self.notes.append(
            "HTTP figures: {}; {} connections, each its own session; {} rounds of {} s runs, each "
            "round every server in turn; a figure is the median of the rounds, a ratio the median "
            "of each round's own; {} unexpected answers or socket errors. Pages {} bytes with "
            "their head (20 and 1,000 rows; the floor sends them as captured, nginx the same "
            "body with Velmora's headers); the 303 {} bytes; the request to the back end {} "
            "bytes.".format(where, h["connections"], h["runs"], h["seconds"], int(errors),
                            " and ".join("{:,}".format(v) for v in h["page_bytes"].values()),
                            h["redirect_bytes"], h["request_bytes"]))
        cmds = h["commands"]
        self.notes.append("wrk: `{}` (page), `{}` (search), `{}` (paced search); the same "
                          "for each server.".format(cmds.get("page_20"), cmds.get("search_20"),
                                                    cmds.get("paced_20")))
        self.notes.append(
            "Per server and run: CPU is utime + stime of its processes (all threads, "
            "/proc/<pid>/stat), context switches its threads' voluntary + involuntary ones "
            "(/proc/<pid>/task/*/status), cores stolen the steal time in /proc/stat over the "
            "run's length (0 on a machine of its own), the load average /proc/loadavg's first "
            "figure when the run began.")

    def memory(self, memory):
        states = memory["states"]
        for key, label in (("fresh", "fresh"), ("logged_in", "logged in")):
            self.row("Resident memory per session, {} ({:,} sessions), KiB".format(
                label, memory["sessions"]), "—", states[key]["kib_per_session"], "{:.1f}")
        self.row("Resident memory per session after login and one 20-row search "
                 "({:,} sessions), KiB".format(memory["sessions"]), "≤ 12",
                 states["after_search"]["kib_per_session"], "{:.1f}", lambda v: v <= 12)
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
        # The exchange reads a reply through the reply reader, in runs; a byte at
        # a time (buildResponse) is shown beside it.
        r = find(protocol, "BM_ReplyReader")
        self.row("Reply reassembly (the reply reader, as the exchange reads), MB/s", "≥ 200",
                 r["bytes_per_second"] / 1e6 if r else None, "{:.0f}", lambda v: v >= 200)
        r = find(protocol, "BM_buildResponse")
        self.row("Reply reassembly a byte at a time (buildResponse), MB/s", "—",
                 r["bytes_per_second"] / 1e6 if r else None, "{:.0f}")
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
