#!/usr/bin/env python3
"""Velmora's HTTP figures, measured from outside the server's process.

    scripts/bench_http.py BUILD-DIR RESULTS-DIR

Starts the demo back end and Velmora (build/bench-tools/velmora_bench_server,
the program's own composition) as processes of their own, the server pinned to
two cores, and drives it with wrk (bench/http/*.lua) pinned to other cores:

- page: GET / with a live session (logged in, after one 20-row search), one
  session per connection; then nginx, pinned to the same two cores, serving the
  same bytes (that page, captured from Velmora) to the same wrk run;
- search: the event post of the search button and the GET of the page it leads
  to, one session per connection, each search one exchange with the back end;
- memory: the server's resident size with 3,000 sessions fresh, logged in and
  after one 20-row search, and after those sessions have ended.

Every HTTP figure also gives the server's own CPU time per request (utime +
stime from /proc/<pid>/stat across the run). Runs repeat (VELMORA_BENCH_RUNS,
default 3, each VELMORA_BENCH_SECONDS long, default 10), Velmora and nginx
one after the other in each, and the medians are reported. VELMORA_BENCH_ONLY=http
or =memory measures one part alone. The figures go to
RESULTS-DIR/http.json for scripts/bench_report.py.

Cores: the script takes the cores it may run on (taskset) and, with four or
more, gives the two least busy ones to the server (and to nginx), two to the
back end and up to eight others to wrk. With fewer than four, everything shares
them, and the figures say so. VELMORA_BENCH_SERVER_CORES and
VELMORA_BENCH_CLIENT_CORES (taskset lists) choose by hand.
"""

import html
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(os.path.dirname(HERE), "bench", "http")
CONNECTIONS = 64
MEMORY_SESSIONS = 3000
# Client threads that make sessions and take them from state to state.
CLIENT_THREADS = 8
# Surname prefixes with at least 20 demo patients each, so every search fills the grid.
SEARCHES = ["Smith", "Jones", "Nguyen", "Brown", "Wilson", "Taylor", "Kelly", "Patel",
            "Chen", "Garcia", "Murphy", "Rossi"]
BACKEND_PORT = 24150
TICK = os.sysconf("SC_CLK_TCK")


def log(*words):
    print("bench_http:", *words, file=sys.stderr, flush=True)


# ---- cores -------------------------------------------------------------------

def core_list(text):
    cores = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cores.extend(range(int(a), int(b) + 1))
        elif part:
            cores.append(int(part))
    return cores


def core_text(cores):
    return ",".join(str(c) for c in cores)


def idle_ticks():
    idle = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                fields = [int(x) for x in m.group(2).split()]
                idle[int(m.group(1))] = fields[3] + fields[4]
    return idle


def pick_cores():
    allowed = sorted(os.sched_getaffinity(0))
    server = os.environ.get("VELMORA_BENCH_SERVER_CORES")
    client = os.environ.get("VELMORA_BENCH_CLIENT_CORES")
    if server and client:
        server, client = core_list(server), core_list(client)
        rest = [c for c in allowed if c not in server and c not in client]
        return {"server": server, "client": client, "backend": rest[:2] or client,
                "shared": bool(set(server) & set(client)), "allowed": len(allowed)}
    if len(allowed) < 4:
        return {"server": allowed, "client": allowed, "backend": allowed, "shared": True,
                "allowed": len(allowed)}
    # The least busy cores over a second go to the server, then the back end, then wrk.
    before = idle_ticks()
    time.sleep(1.0)
    after = idle_ticks()
    by_idle = sorted(allowed, key=lambda c: -(after.get(c, 0) - before.get(c, 0)))
    server = sorted(by_idle[:2])
    backend = sorted(by_idle[2:4])
    client = sorted(by_idle[4:12]) or backend
    return {"server": server, "client": client, "backend": backend, "shared": False,
            "allowed": len(allowed)}


# ---- processes -----------------------------------------------------------------

def cpu_seconds(pids, kernel_only=False):
    """utime + stime of the processes (all their threads), in seconds; stime alone
    with kernel_only."""
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (0 if kernel_only else int(fields[11])) + int(fields[12])  # fields 14, 15
    return total / TICK


def stolen_seconds():
    """Core time the hypervisor gave to others while a core had work (steal in
    /proc/stat, summed over the cores), in seconds; 0 on a machine of its own."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[8]) / TICK if len(fields) > 8 else 0.0


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def wait_listening(address, port, proc, what):
    for _ in range(600):
        if proc.poll() is not None:
            raise RuntimeError("%s ended at start (exit %s)" % (what, proc.returncode))
        try:
            with socket.create_connection((address, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s does not listen on %s:%d" % (what, address, port))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_address():
    """A loopback address with the back end's fixed port free."""
    for host in range(191, 251):
        address = "127.0.0.%d" % host
        with socket.socket() as s:
            try:
                s.bind((address, BACKEND_PORT))
                return address
            except OSError:
                continue
    raise RuntimeError("no loopback address 127.0.0.191-250 has port %d free" % BACKEND_PORT)


class Backend:
    def __init__(self, build, cores, workdir):
        self.address = backend_address()
        env = dict(os.environ, VELMORA_DEMO_ADDRESS=self.address,
                   VELMORA_DEMO_DB=os.path.join(workdir, "demo.db"))
        self.proc = subprocess.Popen(
            ["taskset", "-c", core_text(cores), os.path.join(build, "velmora-demo-backend")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.address, BACKEND_PORT, self.proc, "the demo back end")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Server:
    """velmora_bench_server pinned to the server's cores."""

    def __init__(self, build, cores, backend):
        env = dict(os.environ, VELMORA_BACKEND_HOST=backend.address)
        self.proc = subprocess.Popen(
            ["taskset", "-c", core_text(cores),
             os.path.join(build, "bench-tools", "velmora_bench_server"), "127.0.0.1", "0"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening (\d+)", line)
        if not m:
            raise RuntimeError("velmora_bench_server did not start: %r" % line)
        self.port = int(m.group(1))
        self.pid = self.proc.pid

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Nginx:
    """nginx serving one file as "/" on the given cores, two workers."""

    def __init__(self, cores, workdir, page, headers):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "root"), exist_ok=True)
        with open(os.path.join(self.dir, "root", "page.html"), "wb") as f:
            f.write(page)
        os.chmod(self.dir, 0o755)
        os.chmod(os.path.join(self.dir, "root"), 0o755)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        temp = os.path.join(self.dir, "temp")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path {temp};
  proxy_temp_path {temp};
  fastcgi_temp_path {temp};
  uwsgi_temp_path {temp};
  scgi_temp_path {temp};
  server {{
    listen 127.0.0.1:{port};
    root {dir}/root;
    location = / {{
      default_type "{content_type}";
{headers}
      try_files /page.html =404;
    }}
  }}
}}
""".format(workers=len(cores), dir=self.dir, temp=temp, port=self.port,
           content_type=headers.get("Content-Type", "text/html"),
           headers=self.headers_text(headers)))
        self.proc = subprocess.Popen(
            ["taskset", "-c", core_text(cores), shutil.which("nginx") or "/usr/sbin/nginx",
             "-c", conf, "-p", self.dir, "-e", os.path.join(self.dir, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening("127.0.0.1", self.port, self.proc, "nginx")

    # Velmora's own response headers, the session cookie echoed from the request.
    SKIP = {"date", "content-length", "connection", "keep-alive", "server", "content-type"}

    @classmethod
    def headers_text(cls, headers):
        lines = []
        for name, value in headers.items():
            if name.lower() in cls.SKIP:
                continue
            if name.lower() == "set-cookie":
                value = "sid=$cookie_sid" + value[value.find(";"):] if ";" in value else \
                    "sid=$cookie_sid"
            value = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append('      add_header %s "%s" always;' % (name, value))
        return "\n".join(lines)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


# ---- a browser ------------------------------------------------------------------

INPUT = re.compile(r"<input\b([^>]*)>", re.I)
ATTR = re.compile(r'([\w-]+)="([^"]*)"')


def browser_address(number):
    """A loopback address of a browser's own, as every user has one (127.2.0.1 up)."""
    return "127.2.%d.%d" % (number // 250, number % 250 + 1)


class Browser:
    """One session over a keep-alive connection from an address of its own: the
    cookie, the last page. (A server keeps only so many sessions that nobody has
    logged into for one address.)"""

    def __init__(self, port, number):
        self.port = port
        self.address = browser_address(number)
        self.conn = None
        self.cookie = ""
        self.page = ""
        self.headers = {}

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def send(self, method, body=None):
        headers = {}
        if self.cookie:
            headers["Cookie"] = "sid=" + self.cookie
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                       source_address=(self.address, 0))
            try:
                self.conn.request(method, "/", body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                self.headers = dict(r.getheaders())
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()  # a keep-alive connection the server closed; once more
                if attempt or method == "POST":
                    raise
        for name, value in r.getheaders():
            if name.lower() == "set-cookie" and value.startswith("sid="):
                self.cookie = value[4:].split(";", 1)[0]
        return r.status, data

    def open(self):
        status, data = self.send("GET")
        if status != 200:
            raise RuntimeError("GET / answered %d" % status)
        self.page = data.decode("utf-8")

    def event_body(self, event, edits):
        fields = [("_token", ""), ("_event", event), ("_args", "")]
        values = {}
        for m in INPUT.finditer(self.page):
            attrs = {k: html.unescape(v) for k, v in ATTR.findall(m.group(1))}
            name = attrs.get("name", "")
            if name == "_token":
                fields[0] = ("_token", attrs.get("value", ""))
            elif name and not name.startswith("_"):
                values[name] = attrs.get("value", "")
        values.update(edits)
        fields.extend(sorted(values.items()))
        return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote)

    def event(self, event, edits):
        status, _ = self.send("POST", self.event_body(event, edits))
        if status != 303:
            raise RuntimeError("%s answered %d" % (event, status))
        self.open()

    def login(self):
        self.event("IWButton1.OnClick", {"IWEdit1": "demo", "IWEdit2": "demo"})
        if self.user() != "demo":
            raise RuntimeError("login: the page shows user %r" % self.user())

    def search(self, name):
        self.event("IWButton2.OnClick", {"IWEdPtName": name})
        rows = self.grid_rows()
        if rows != 20:
            raise RuntimeError("search %r: %d grid rows, not 20" % (name, rows))

    def user(self):
        m = re.search(r'id="IWLLoggedInUser"[^>]*>([^<]*)<', self.page)
        return html.unescape(m.group(1)) if m else None

    def grid_rows(self):
        at = self.page.find('id="IWGrid1"')
        if at < 0:
            return 0
        end = self.page.find("</table>", at)
        return max(0, self.page.count("<tr", at, end) - 1)


def in_parallel(items, work, threads=None):
    """work(item) for every item on a few threads; the first failure is raised."""
    failures = []
    lock = threading.Lock()
    queue = list(enumerate(items))

    def run():
        while True:
            with lock:
                if not queue or failures:
                    return
                _, item = queue.pop()
            try:
                work(item)
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    failures.append(e)

    pool = [threading.Thread(target=run) for _ in range(threads or CLIENT_THREADS)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if failures:
        raise failures[0]


# ---- wrk ------------------------------------------------------------------------

def wrk_threads(cores):
    """A thread a client core, at most 8, so that the connections share out evenly."""
    threads = max(1, min(8, len(cores)))
    while CONNECTIONS % threads:
        threads -= 1
    return threads


def wrk(script, port, cores, sessions_file, seconds):
    threads = wrk_threads(cores)
    env = dict(os.environ, VELMORA_BENCH_SESSIONS=sessions_file,
               VELMORA_BENCH_PER_THREAD=str(CONNECTIONS // threads))
    cmd = ["taskset", "-c", core_text(cores), "wrk", "-t", str(threads),
           "-c", str(CONNECTIONS), "-d", "%ds" % seconds, "--timeout", "10s",
           "-s", os.path.relpath(os.path.join(LUA, script)), "http://127.0.0.1:%d/" % port]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 120)
    if out.returncode != 0:
        raise RuntimeError("wrk failed: %s" % (out.stderr or out.stdout))
    figures = {}
    for line in out.stdout.splitlines():
        m = re.match(r"(wrk|search) (\w+) ([\d.]+)$", line)
        if m:
            figures[m.group(1) + "_" + m.group(2)] = float(m.group(3))
    return figures, " ".join(cmd[3:])


def measured(pids, script, port, cores, sessions_file, seconds):
    """One wrk run with the server's CPU time across it."""
    cpu0, kernel0, stolen0 = cpu_seconds(pids()), cpu_seconds(pids(), True), stolen_seconds()
    figures, command = wrk(script, port, cores, sessions_file, seconds)
    cpu = cpu_seconds(pids()) - cpu0
    kernel = cpu_seconds(pids(), True) - kernel0
    stolen = stolen_seconds() - stolen0
    requests = figures["wrk_requests"]
    duration = figures["wrk_duration_us"] / 1e6
    errors = sum(v for k, v in figures.items() if k.startswith("wrk_errors_"))
    if requests == 0:
        raise RuntimeError("wrk made no request: %s" % command)
    run = {
        "requests": requests,
        "requests_per_s": requests / duration,
        "cpu_s": cpu,
        "cores_busy": cpu / duration,
        "cpu_us_per_request": cpu / requests * 1e6,
        "kernel_us_per_request": kernel / requests * 1e6,
        "cores_stolen": stolen / duration,
        "bytes_per_response": figures["wrk_bytes"] / requests,
        "p50_ms": figures["wrk_p50_us"] / 1e3,
        "p99_ms": figures["wrk_p99_us"] / 1e3,
        "errors": errors,
        "error_kinds": {k[11:]: v for k, v in figures.items() if k.startswith("wrk_errors_") and v},
    }
    if "search_count" in figures:
        searches = figures["search_count"]
        run.update({
            "searches": searches,
            "searches_per_s": searches / duration,
            "cpu_us_per_search": cpu / searches * 1e6 if searches else None,
            "kernel_us_per_search": kernel / searches * 1e6 if searches else None,
            "search_p50_ms": figures["search_p50_us"] / 1e3,
            "search_p90_ms": figures["search_p90_us"] / 1e3,
            "search_p99_ms": figures["search_p99_us"] / 1e3,
        })
    return run, command


def median_of(runs):
    out = {"runs": runs}
    for key in runs[0]:
        values = [r[key] for r in runs if r.get(key) is not None]
        if values and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            out[key] = statistics.median(values)
    return out


# ---- the figures ------------------------------------------------------------------

def session_file(workdir, name, browsers, bodies):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        for b, body in zip(browsers, bodies):
            f.write("%s\t%s\n" % (b.cookie, body))
    return path


def http_figures(build, workdir, cores, runs, seconds):
    backend = Backend(build, cores["backend"], workdir)
    server = Server(build, cores["server"], backend)
    nginx = None
    try:
        # Each connection's session: logged in, one 20-row search made.
        browsers = [Browser(server.port, i) for i in range(CONNECTIONS)]

        def prepare(b):
            b.open()
            b.login()
            b.search("Smith")

        in_parallel(browsers, prepare)
        for b in browsers:
            b.close()
        page_file = session_file(workdir, "page-sessions", browsers, ["" for _ in browsers])
        search_bodies = [b.event_body("IWButton2.OnClick",
                                      {"IWEdPtName": SEARCHES[i % len(SEARCHES)]})
                         for i, b in enumerate(browsers)]
        search_file = session_file(workdir, "search-sessions", browsers, search_bodies)

        # The bytes nginx serves: the body of that GET, as Velmora sends it.
        _, page = browsers[0].send("GET")
        browsers[0].close()
        nginx = Nginx(cores["server"], workdir, page, browsers[0].headers)

        server_pids = lambda: [server.pid]  # noqa: E731
        page_runs, nginx_runs, search_runs = [], [], []
        commands = {}
        for i in range(runs):
            log("run %d of %d: page GET (Velmora, then nginx), then search" % (i + 1, runs))
            r, commands["page"] = measured(server_pids, "page.lua", server.port,
                                           cores["client"], page_file, seconds)
            page_runs.append(r)
            r, commands["nginx"] = measured(nginx.pids, "page.lua", nginx.port,
                                            cores["client"], page_file, seconds)
            nginx_runs.append(r)
            r, commands["search"] = measured(server_pids, "search.lua", server.port,
                                             cores["client"], search_file, seconds)
            search_runs.append(r)

        # Every session still shows its user and a full grid after the runs.
        for b in browsers:
            b.open()
            if b.user() != "demo" or b.grid_rows() != 20:
                raise RuntimeError("a session lost its page during the runs")
            b.close()
        # Velmora's rate over nginx's, each run's pair measured one after the other.
        ratios = [p["requests_per_s"] / n["requests_per_s"]
                  for p, n in zip(page_runs, nginx_runs)]
        return {
            "page_bytes": len(page),
            "page_vs_nginx": statistics.median(ratios),
            "page_vs_nginx_runs": ratios,
            "page": median_of(page_runs),
            "nginx": median_of(nginx_runs),
            "search": median_of(search_runs),
            "commands": commands,
        }
    finally:
        if nginx:
            nginx.stop()
        server.stop()
        backend.stop()


def memory_figures(build, workdir, cores):
    backend = Backend(build, cores["backend"], workdir)
    server = Server(build, cores["server"], backend)
    try:
        def settle():
            time.sleep(0.5)
            return resident_kib(server.pid)

        # A few sessions first, as many at once as the run below has, so that the
        # baseline holds the page, the server's threads and the allocator's arenas
        # for that many, and the back end's connections, warmed up.
        warm = [Browser(server.port, MEMORY_SESSIONS + i) for i in range(CLIENT_THREADS)]
        in_parallel(warm, lambda b: (b.open(), b.login(), b.search("Smith"), b.close()),
                    CLIENT_THREADS)
        server.command("end-sessions")
        baseline = settle()

        browsers = [Browser(server.port, i) for i in range(MEMORY_SESSIONS)]
        for i, b in enumerate(browsers):
            b.search_name = SEARCHES[i % len(SEARCHES)]
        steps = [("fresh", lambda b: b.open()), ("logged_in", lambda b: b.login()),
                 ("after_search", lambda b: b.search(b.search_name))]
        states = {}
        for name, work in steps:
            in_parallel(browsers, lambda b, work=work: (work(b), b.close()), CLIENT_THREADS)
            kib = settle()
            states[name] = {"resident_kib": kib,
                            "kib_per_session": (kib - baseline) / MEMORY_SESSIONS}
        answer = server.command("end-sessions")
        m = re.match(r"ended (\d+) left (\d+)", answer)
        if not m or int(m.group(2)) != 0:
            raise RuntimeError("sessions left after the sweep: %r" % answer)
        after = settle()
        return {
            "sessions": MEMORY_SESSIONS,
            "baseline_kib": baseline,
            "states": states,
            "ended": int(m.group(1)),
            "after_end_kib": after,
            "after_end_ratio": after / baseline,
        }
    finally:
        server.stop()
        backend.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, results = sys.argv[1], sys.argv[2]
    for tool in ("wrk", "taskset"):
        if not shutil.which(tool):
            log("%s is missing (scripts/install-deps.sh bench)" % tool)
            return 1
    runs = int(os.environ.get("VELMORA_BENCH_RUNS", "3"))
    seconds = int(os.environ.get("VELMORA_BENCH_SECONDS", "10"))
    cores = pick_cores()
    log("server and nginx on cores %s, wrk on %s, back end on %s%s" % (
        core_text(cores["server"]), core_text(cores["client"]), core_text(cores["backend"]),
        " (shared)" if cores["shared"] else ""))
    out = {"cores": {k: core_text(v) if isinstance(v, list) else v for k, v in cores.items()},
           "connections": CONNECTIONS, "runs": runs, "seconds": seconds}
    only = os.environ.get("VELMORA_BENCH_ONLY", "")  # "http" or "memory": one part alone
    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as workdir:
        os.chmod(workdir, 0o755)
        if only != "memory":
            out.update(http_figures(build, workdir, cores, runs, seconds))
        if only != "http":
            log("memory: %d sessions fresh, logged in, after a search, then ended" %
                MEMORY_SESSIONS)
            out["memory"] = memory_figures(build, workdir, cores)
    with open(os.path.join(results, "http.json"), "w") as f:
        json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
