#!/usr/bin/env python3
"""The session store's cost: the 20-row search with the store against without,
in the same rounds, measured from outside the server as scripts/bench_http.py
measures it (wrk's search.lua, the server's CPU from /proc).

    scripts/bench_store.py BUILD-DIR RESULTS-DIR

Starts the demo back end, a redis-server of its own (a Unix socket in a
temporary folder, a password, no disk, noeviction) on the back ends' cores, and
two velmora_bench_server processes on the server's cores: one plain, one with
VELMORA_SESSION_STORE. Each has CONNECTIONS sessions logged in and after one
search. Each round measures the plain server's searches, then the store's, and
Redis's own CPU time across the store's run. Reported (medians of the rounds;
each ratio the median of each round's ratio):

- server CPU per search, store over plain (goal <= 1.25), and p50 (goal <= 1.15);
- Redis's CPU per search, and the searches a second one Redis core would carry
  at that cost (1 / CPU per search);
- context switches per search, plain and with the store, and the CPU the
  store's own thread spends per search (the hop between it and the server's
  threads; named velmora-store);
- bytes in the store per searched 20-row session: MEMORY USAGE of each
  session's entry (key, fields and the sealed value, Redis's own overhead
  included), and the sealed value alone (goal <= 4 KiB).

The figures go to RESULTS-DIR/store.json and a table to standard output.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_http as bh  # noqa: E402

PASSWORD = "bench-store-password"
STORE_THREAD = "velmora-store"  # the name the store gives its thread, if it runs one


class Redis:
    def __init__(self, cores, workdir):
        self.dir = os.path.join(workdir, "redis")
        os.makedirs(self.dir)
        self.socket = os.path.join(self.dir, "redis.sock")
        self.proc = subprocess.Popen(
            ["taskset", "-c", bh.core_text(cores), "redis-server", "--port", "0",
             "--unixsocket", self.socket, "--unixsocketperm", "700", "--requirepass", PASSWORD,
             "--save", "", "--appendonly", "no", "--dir", self.dir,
             "--maxmemory-policy", "noeviction"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = time.time() + 20
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.time() > until:
                raise RuntimeError("redis-server did not start")
            time.sleep(0.02)
        self.pid = self.proc.pid

    def command(self, *args):
        out = subprocess.run(["redis-cli", "-s", self.socket, "-a", PASSWORD, "--no-auth-warning",
                              *args], capture_output=True, text=True, timeout=60)
        return out.stdout.strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def store_env(workdir, redis):
    keys = os.path.join(workdir, "session-keys")
    with open(keys, "w") as f:
        f.write("id %s\nseal %s\n" % (os.urandom(32).hex(), os.urandom(32).hex()))
    os.chmod(keys, 0o600)
    password = os.path.join(workdir, "store-password")
    with open(password, "w") as f:
        f.write(PASSWORD + "\n")
    return {"VELMORA_SESSION_STORE": "unix:" + redis.socket,
            "VELMORA_SESSION_KEY_FILE": keys,
            "VELMORA_SESSION_STORE_PASSWORD_FILE": password}


def thread_cpu(pids, name):
    """CPU seconds spent so far by the threads of that name (/proc/<pid>/task/<tid>/comm)."""
    total = 0
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    if f.read().strip() != name:
                        continue
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                continue
    return total / bh.TICK


def entry_sizes(redis):
    """Per live session entry: MEMORY USAGE and the sealed value's length."""
    usage, sealed = [], []
    for key in redis.command("--scan", "--pattern", "vs:*").split():
        length = int(redis.command("HSTRLEN", key, "v") or 0)
        if length == 0:
            continue  # a tombstone
        sealed.append(length)
        usage.append(int(redis.command("MEMORY", "USAGE", key) or 0))
    return usage, sealed


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, results = sys.argv[1], sys.argv[2]
    os.makedirs(results, exist_ok=True)
    for tool in ("wrk", "taskset", "redis-server", "redis-cli"):
        if not shutil.which(tool):
            bh.log("%s is missing (scripts/install-deps.sh bench)" % tool)
            return 1
    runs = int(os.environ.get("VELMORA_BENCH_RUNS", "3"))
    seconds = int(os.environ.get("VELMORA_BENCH_SECONDS", "5"))
    cores = bh.pick_cores()
    started = []
    rounds = []
    with tempfile.TemporaryDirectory(prefix="velmora-bench-store-") as workdir:
        os.chmod(workdir, 0o755)
        try:
            backend = bh.Backend(build, cores["backend"], workdir)
            started.append(backend)
            redis = Redis(cores["backend"], workdir)
            started.append(redis)
            bh.log("store: %d sessions each, plain and with the store" % bh.CONNECTIONS)
            plain = bh.Measured(build, workdir, cores["server"], backend, bh.SMALL, "plain", {})
            started.append(plain)
            kept = bh.Measured(build, workdir, cores["server"], backend, bh.SMALL, "store",
                               store_env(workdir, redis))
            started.append(kept)
            commands = {}
            for i in range(runs):
                bh.log("store round %d of %d" % (i + 1, runs))
                a, commands["plain"] = bh.measured(plain.pids, "search.lua", plain.server.port,
                                                   cores["client"], plain.search_file, seconds)
                r0 = bh.counters([redis.pid])
                t0 = thread_cpu(kept.pids(), STORE_THREAD)
                b, commands["store"] = bh.measured(kept.pids, "search.lua", kept.server.port,
                                                   cores["client"], kept.search_file, seconds)
                t1 = thread_cpu(kept.pids(), STORE_THREAD)
                r1 = bh.counters([redis.pid])
                redis_cpu = (r1[0] - r0[0]) + (r1[1] - r0[1])
                rounds.append({
                    "plain": a, "store": b,
                    "cpu_ratio": b["cpu_us_per_search"] / a["cpu_us_per_search"],
                    "p50_ratio": b["search_p50_ms"] / a["search_p50_ms"],
                    "redis_cpu_us_per_search": redis_cpu / b["searches"] * 1e6,
                    "store_thread_cpu_us_per_search": (t1 - t0) / b["searches"] * 1e6,
                    "switches_per_search": {
                        side: run["switches_per_request"] * run["requests"] / run["searches"]
                        for side, run in (("plain", a), ("store", b))},
                })
            plain.check()
            kept.check()
            usage, sealed = entry_sizes(redis)
        finally:
            for thing in reversed(started):
                thing.stop()

    def med(key, side=None):
        return statistics.median(r[side][key] if side else r[key] for r in rounds)

    redis_us = med("redis_cpu_us_per_search")
    out = {
        "cores": {k: bh.core_text(v) if isinstance(v, list) else v for k, v in cores.items()},
        "runs": runs, "seconds": seconds, "connections": bh.CONNECTIONS,
        "rounds": rounds, "commands": commands,
        "cpu_us_per_search": {"plain": med("cpu_us_per_search", "plain"),
                              "store": med("cpu_us_per_search", "store")},
        "search_p50_ms": {"plain": med("search_p50_ms", "plain"),
                          "store": med("search_p50_ms", "store")},
        "searches_per_s": {"plain": med("searches_per_s", "plain"),
                           "store": med("searches_per_s", "store")},
        "cpu_ratio": med("cpu_ratio"),
        "p50_ratio": med("p50_ratio"),
        "redis_cpu_us_per_search": redis_us,
        "store_thread_cpu_us_per_search": med("store_thread_cpu_us_per_search"),
        "switches_per_search": {
            side: statistics.median(r["switches_per_search"][side] for r in rounds)
            for side in ("plain", "store")},
        "searches_per_redis_core": 1e6 / redis_us if redis_us > 0 else None,
        "entries": len(sealed),
        "entry_bytes": statistics.median(usage) if usage else None,
        "sealed_bytes": statistics.median(sealed) if sealed else None,
        "stolen_cores": statistics.median(r["store"]["cores_stolen"] for r in rounds),
        "load_average": rounds[0]["plain"]["load_average"] if rounds else None,
    }
    with open(os.path.join(results, "store.json"), "w") as f:
        json.dump(out, f, indent=1)

    def goal(value, limit):
        return "%.2fx (goal <= %.2fx%s)" % (value, limit, "" if value <= limit else ", missed")

    print("## The session store (scripts/bench_store.py)\n")
    print("Server on cores %s, Redis and the back end on %s, wrk on %s; %d rounds of %d s, "
          "%d connections; cores stolen %.2f, load average %s.\n" % (
              out["cores"]["server"], out["cores"]["backend"], out["cores"]["client"], runs,
              seconds, bh.CONNECTIONS, out["stolen_cores"], out["load_average"]))
    print("| figure | without the store | with it | ratio |")
    print("|---|---|---|---|")
    print("| server CPU per search | %.0f us | %.0f us | %s |" % (
        out["cpu_us_per_search"]["plain"], out["cpu_us_per_search"]["store"],
        goal(out["cpu_ratio"], 1.25)))
    print("| search p50 | %.2f ms | %.2f ms | %s |" % (
        out["search_p50_ms"]["plain"], out["search_p50_ms"]["store"], goal(out["p50_ratio"], 1.15)))
    print("| searches/s | %.0f | %.0f | |" % (out["searches_per_s"]["plain"],
                                              out["searches_per_s"]["store"]))
    print("| context switches per search (all the server's threads) | %.2f | %.2f | |" % (
        out["switches_per_search"]["plain"], out["switches_per_search"]["store"]))
    print("| the store's own thread: CPU per search | | %.1f us | |" %
          out["store_thread_cpu_us_per_search"])
    print("| Redis CPU per search | | %.1f us | |" % redis_us)
    if out["searches_per_redis_core"]:
        print("| searches/s one Redis core would carry | | %.0f | |" % out["searches_per_redis_core"])
    if out["entry_bytes"] is not None:
        kib = out["entry_bytes"] / 1024
        print("| bytes in the store per searched 20-row session | | %d (%.1f KiB; sealed value %d) "
              "| goal <= 4 KiB%s |" % (out["entry_bytes"], kib, out["sealed_bytes"],
                                       "" if kib <= 4 else ", missed"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
