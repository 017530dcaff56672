#!/usr/bin/env python3
"""Velmora's HTTP figures, measured from outside the server's process, beside a
floor and nginx.

    scripts/bench_http.py BUILD-DIR RESULTS-DIR

Starts the demo back end and Velmora (build/bench-tools/velmora_bench_server,
the program's own composition) as processes of their own, the server pinned to
two cores, and drives it with wrk (bench/http/*.lua) pinned to other cores.
Beside Velmora, on the same two cores and under the same wrk scripts, run:

- the floor (build/bench-tools/velmora_floor serve): a search's system work and
  nothing else (read the post, one exchange with the back end on a connection
  of its own, the 303, then the page on the GET), answering with the bytes
  captured from Velmora: the request Velmora sends for the search (through a
  relay in this script), its 303 and its page;
- nginx serving the same page bytes with Velmora's headers (sendfile off).

Each measured in turn, one after the other in each round:

- page: GET / with a live session (logged in, after one search), one session per
  connection, for a 20-row grid (the demo back end) and a 1,000-row grid (the
  floor's scripted back end, velmora_floor backend, which answers every patient
  list with 1,000 patients); Velmora, the floor, nginx;
- search: the event post of the search button and the GET of the page it leads
  to, one session per connection, each search one exchange with the back end;
  20 rows and 1,000 rows; Velmora and the floor;
- paced search: the 20-row search offered at half the rate the floor reached in
  that round (bench/http/search.lua's paced mode, an open load), Velmora and the
  floor at the same pace;
- memory: the server's resident size with 3,000 sessions fresh, logged in and
  after one 20-row search, and after those sessions have ended.

Every HTTP figure carries the server's own user and kernel CPU time and context
switches per request (/proc/<pid>/stat utime and stime, the threads'
voluntary and involuntary switches in /proc/<pid>/task/*/status) across the
run, the cores the hypervisor took meanwhile (steal in /proc/stat) and the load
average when it began. Runs repeat (VELMORA_BENCH_RUNS, default 3, each
VELMORA_BENCH_SECONDS long, default 5) and the medians are reported; a ratio is
the median of each round's own ratio. VELMORA_BENCH_ONLY=http or =memory
measures one part alone. The figures go to RESULTS-DIR/http.json for
scripts/bench_report.py.

Velmora's configurations: the first, "Velmora", runs as the program is set up;
VELMORA_BENCH_VARIANTS adds others to the same rounds, each a server of its own
with extra environment, "label:NAME=VALUE,NAME=VALUE;label:NAME=VALUE" (its
20-row page, search and paced search, set against the first).

Cores: the script takes the cores it may run on (taskset) and, with four or
more, gives the two least busy ones to the server (and to the floor and nginx),
two to the back ends and up to eight others to wrk. With fewer than four,
everything shares them, and the figures say so. VELMORA_BENCH_SERVER_CORES and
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

def counters(pids):
    """What the processes (all their threads) have spent: user and kernel CPU
    seconds (utime, stime of /proc/<pid>/stat) and each thread's context
    switches, voluntary and not (/proc/<pid>/task/<tid>/status), by thread."""
    user = kernel = 0
    switches = {}
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user += int(fields[11])  # field 14
        kernel += int(fields[12])  # field 15
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            tids = []
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    switches[int(tid)] = sum(int(line.split()[1]) for line in f
                                             if "ctxt_switches" in line)
            except OSError:
                continue
    return user / TICK, kernel / TICK, switches


def switches_between(before, after):
    """Context switches from one reading to the next: each thread's count since the
    first reading, or since it began (a thread that ended between the two readings
    is not counted)."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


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

    def __init__(self, build, cores, backend, extra_env=None):
        env = dict(os.environ, VELMORA_BACKEND_HOST=backend.address, **(extra_env or {}))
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
    """nginx on the given cores (a worker each), serving each page of pages as "/"
    on a port of its own, with the headers Velmora sent with it."""

    def __init__(self, cores, workdir, pages):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.ports = {}
        servers = []
        for name, (page, headers) in pages.items():
            root = os.path.join(self.dir, name)
            os.makedirs(root, exist_ok=True)
            os.chmod(root, 0o755)
            with open(os.path.join(root, "page.html"), "wb") as f:
                f.write(page)
            self.ports[name] = free_port()
            servers.append("""
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = / {{
      default_type "{content_type}";
{headers}
      try_files /page.html =404;
    }}
  }}""".format(port=self.ports[name], root=root,
               content_type=headers.get("Content-Type", "text/html"),
               headers=self.headers_text(headers)))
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
  sendfile off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path {temp};
  proxy_temp_path {temp};
  fastcgi_temp_path {temp};
  uwsgi_temp_path {temp};
  scgi_temp_path {temp};
{servers}
}}
""".format(workers=len(cores), dir=self.dir, temp=temp, servers="\n".join(servers)))
        self.proc = subprocess.Popen(
            ["taskset", "-c", core_text(cores), shutil.which("nginx") or "/usr/sbin/nginx",
             "-c", conf, "-p", self.dir, "-e", os.path.join(self.dir, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in self.ports.values():
            wait_listening("127.0.0.1", port, self.proc, "nginx")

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


def floor_program(build):
    return os.path.join(build, "bench-tools", "velmora_floor")


def started_port(proc, what):
    line = proc.stdout.readline()
    m = re.match(r"listening (\d+)", line)
    if not m:
        proc.kill()
        raise RuntimeError("%s did not start: %r" % (what, line))
    return int(m.group(1))


class ScriptedBackend:
    """velmora_floor's scripted back end on a loopback address of its own: a login
    as the demo back end answers it, every patient list with `rows` patients."""

    def __init__(self, build, cores, rows):
        self.address = backend_address()
        self.proc = subprocess.Popen(
            ["taskset", "-c", core_text(cores), floor_program(build), "backend", self.address,
             str(BACKEND_PORT), str(max(1, min(2, len(cores)))), str(rows)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started_port(self.proc, "the scripted back end")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Floor:
    """velmora_floor serving what was captured from Velmora (see capture), on the
    server's cores, one event loop a core (two at most)."""

    def __init__(self, build, cores, backend, captured, workdir, name):
        files = []
        for part in ("request", "redirect", "page"):
            path = os.path.join(workdir, "%s-%s" % (name, part))
            with open(path, "wb") as f:
                f.write(captured[part])
            files.append(path)
        self.proc = subprocess.Popen(
            ["taskset", "-c", core_text(cores), floor_program(build), "serve", "127.0.0.1", "0",
             str(max(1, min(2, len(cores)))), backend.address, str(BACKEND_PORT)] + files,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = started_port(self.proc, "velmora_floor")
        self.pid = self.proc.pid

    def pids(self):
        return [self.pid]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


# ---- capturing what Velmora sends --------------------------------------------------

STX, ETX, FS = b"\x02", b"\x03", b"\x1c"


def read_frame(sock, pending):
    """The next frame (up to and including ETX) from sock, b"" at its end; bytes
    after it stay in pending (a bytearray)."""
    while True:
        end = pending.find(ETX)
        if end >= 0:
            frame = bytes(pending[:end + 1])
            del pending[:end + 1]
            return frame
        data = sock.recv(65536)
        if not data:
            return b""
        pending.extend(data)


class Relay:
    """A relay on the back end's port at a loopback address of its own, in front of
    the back end at `target`; keeps the last request of each keyword, as sent."""

    def __init__(self, target):
        self.target = target
        self.address = backend_address()
        self.requests = {}
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.address, BACKEND_PORT))
        self.listener.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(conn,), daemon=True).start()

    def relay(self, conn):
        try:
            with conn, socket.create_connection((self.target, BACKEND_PORT), timeout=30) as back:
                mine, theirs = bytearray(), bytearray()
                while True:
                    frame = read_frame(conn, mine)
                    if not frame:
                        return
                    fields = frame[1:-1].split(FS)
                    if len(fields) > 1:
                        self.requests[fields[1].decode("latin-1")] = frame
                    back.sendall(frame)
                    conn.sendall(read_frame(back, theirs))
        except OSError:
            return

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def raw_http(port, source, method, cookie, body=None):
    """One request on a connection of its own from `source`; the response's bytes
    as they came (head and body)."""
    head = "%s / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: sid=%s\r\n" % (method, port, cookie)
    data = b""
    if body is not None:
        data = body.encode()
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(
            data)
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as s:
        s.sendall(head.encode() + b"\r\n" + data)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("%s /: the server closed before answering" % method)
            got += chunk
        response_head, _, rest = got.partition(b"\r\n\r\n")
        m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", response_head)
        length = int(m.group(1)) if m else 0
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return response_head + b"\r\n\r\n" + rest[:length]


def split_response(raw):
    """(status, headers as a dict, body) of a response's bytes."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    return int(lines[0].split()[1]), headers, body


CAPTURE_BROWSER = 4000


def capture(build, cores, backend, rows, name):
    """What Velmora sends for a search of `name` that shows `rows` rows: the
    request to the back end (through a relay), the 303 answer to the post and
    the page after it, all as bytes. A server of its own, started for it."""
    relay = Relay(backend.address)
    server = Server(build, cores, relay)
    try:
        b = Browser(server.port, CAPTURE_BROWSER + rows)
        b.open()
        b.login()
        b.close()
        body = b.event_body("IWButton2.OnClick", {"IWEdPtName": name})
        redirect = raw_http(server.port, b.address, "POST", b.cookie, body)
        page = raw_http(server.port, b.address, "GET", b.cookie)
        status, _, _ = split_response(redirect)
        page_status, _, page_body = split_response(page)
        shown = grid_rows(page_body.decode("utf-8"))
        if status != 303 or page_status != 200 or shown != rows or "PATQ" not in relay.requests:
            raise RuntimeError("capture of a %d-row search: %d, %d, %d rows shown" % (
                rows, status, page_status, shown))
        return {"request": relay.requests["PATQ"], "redirect": redirect, "page": page}
    finally:
        server.stop()
        relay.stop()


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

    def search(self, name, rows=20):
        self.event("IWButton2.OnClick", {"IWEdPtName": name})
        shown = self.grid_rows()
        if shown != rows:
            raise RuntimeError("search %r: %d grid rows, not %d" % (name, shown, rows))

    def user(self):
        m = re.search(r'id="IWLLoggedInUser"[^>]*>([^<]*)<', self.page)
        return html.unescape(m.group(1)) if m else None

    def grid_rows(self):
        return grid_rows(self.page)


def grid_rows(page):
    """The patient rows of the page's grid (its header row not counted)."""
    at = page.find('id="IWGrid1"')
    if at < 0:
        return 0
    end = page.find("</table>", at)
    return max(0, page.count("<tr", at, end) - 1)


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


def wrk(script, port, cores, sessions_file, seconds, rate=None):
    """One wrk run; `rate` (searches a second, search.lua only) paces it."""
    threads = wrk_threads(cores)
    env = dict(os.environ, VELMORA_BENCH_SESSIONS=sessions_file,
               VELMORA_BENCH_PER_THREAD=str(CONNECTIONS // threads))
    if rate:
        env["VELMORA_BENCH_THREAD_RATE"] = "%.3f" % (rate / threads)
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
    command = " ".join(cmd[3:])
    if rate:
        command = "VELMORA_BENCH_THREAD_RATE=%s %s" % (env["VELMORA_BENCH_THREAD_RATE"], command)
    return figures, command


def measured(pids, script, port, cores, sessions_file, seconds, rate=None):
    """One wrk run with the server's CPU time and context switches across it."""
    load = load_average()
    user0, kernel0, switches0 = counters(pids())
    stolen0 = stolen_seconds()
    figures, command = wrk(script, port, cores, sessions_file, seconds, rate)
    user1, kernel1, switches1 = counters(pids())
    stolen = stolen_seconds() - stolen0
    user, kernel = user1 - user0, kernel1 - kernel0
    cpu = user + kernel
    switches = switches_between(switches0, switches1)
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
        "user_us_per_request": user / requests * 1e6,
        "kernel_us_per_request": kernel / requests * 1e6,
        "switches_per_request": switches / requests,
        "cores_stolen": stolen / duration,
        "load_average": load,
        "bytes_per_response": figures["wrk_bytes"] / requests,
        "p50_ms": figures["wrk_p50_us"] / 1e3,
        "p99_ms": figures["wrk_p99_us"] / 1e3,
        "errors": errors,
        "error_kinds": {k[11:]: v for k, v in figures.items() if k.startswith("wrk_errors_") and v},
    }
    if "search_count" in figures:
        searches = figures["search_count"]
        if searches == 0:
            raise RuntimeError("wrk made no search: %s" % command)
        run.update({
            "searches": searches,
            "searches_per_s": searches / duration,
            "cpu_us_per_search": cpu / searches * 1e6,
            "user_us_per_search": user / searches * 1e6,
            "kernel_us_per_search": kernel / searches * 1e6,
            "switches_per_search": switches / searches,
            "search_p50_ms": figures["search_p50_us"] / 1e3,
            "search_p90_ms": figures["search_p90_us"] / 1e3,
            "search_p99_ms": figures["search_p99_us"] / 1e3,
        })
    if rate:
        run["offered_per_s"] = rate
    return run, command


def median_of(runs):
    out = {"runs": runs}
    for key in runs[0]:
        values = [r[key] for r in runs if r.get(key) is not None]
        if values and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            out[key] = statistics.median(values)
    return out


# ---- the figures ------------------------------------------------------------------

SMALL, LARGE = 20, 1000  # grid rows: what the demo back end gives, what the scripted one does


def variants():
    """Velmora's configurations measured side by side: (label, extra environment),
    the plain program first, then those VELMORA_BENCH_VARIANTS names."""
    out = [("Velmora", {})]
    for part in os.environ.get("VELMORA_BENCH_VARIANTS", "").split(";"):
        label, _, assignments = part.partition(":")
        if not label.strip():
            continue
        env = {}
        for assignment in assignments.split(","):
            name, _, value = assignment.partition("=")
            if name.strip():
                env[name.strip()] = value
        out.append((label.strip(), env))
    return out


def session_file(workdir, name, browsers, bodies):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        for b, body in zip(browsers, bodies):
            f.write("%s\t%s\n" % (b.cookie, body))
    return path


class Measured:
    """A Velmora server with CONNECTIONS sessions, each logged in and after one
    search that showed `rows` rows, and the wrk session files for them."""

    def __init__(self, build, workdir, cores, backend, rows, label, env):
        self.rows = rows
        self.server = Server(build, cores, backend, env)
        self.browsers = [Browser(self.server.port, i) for i in range(CONNECTIONS)]

        def prepare(b):
            b.open()
            b.login()
            b.search("Smith", rows)

        in_parallel(self.browsers, prepare)
        for b in self.browsers:
            b.close()
        slug = re.sub(r"\W+", "-", label) + "-%d" % rows
        self.page_file = session_file(workdir, slug + "-page", self.browsers,
                                      ["" for _ in self.browsers])
        names = SEARCHES if rows == SMALL else ["Smith"]
        bodies = [b.event_body("IWButton2.OnClick", {"IWEdPtName": names[i % len(names)]})
                  for i, b in enumerate(self.browsers)]
        self.search_file = session_file(workdir, slug + "-search", self.browsers, bodies)

    def pids(self):
        return [self.server.pid]

    def check(self):
        """Every session still shows its user and a full grid."""
        for b in self.browsers:
            b.open()
            if b.user() != "demo" or b.grid_rows() != self.rows:
                raise RuntimeError("a session lost its page during the runs")
            b.close()

    def stop(self):
        self.server.stop()


def http_figures(build, workdir, cores, runs, seconds):
    started = []

    def start(thing):
        started.append(thing)
        return thing

    try:
        backends = {SMALL: start(Backend(build, cores["backend"], workdir)),
                    LARGE: start(ScriptedBackend(build, cores["backend"], LARGE))}
        captured = {rows: capture(build, cores["server"], backend, rows, "Smith")
                    for rows, backend in backends.items()}
        labels = [label for label, _ in variants()]
        servers = {}
        for number, (label, env) in enumerate(variants()):
            for rows in ((SMALL, LARGE) if number == 0 else (SMALL,)):
                log("%s, %d-row grid: %d sessions logged in, one search each" % (
                    label, rows, CONNECTIONS))
                servers[label, rows] = start(Measured(build, workdir, cores["server"],
                                                      backends[rows], rows, label, env))
        floors = {rows: start(Floor(build, cores["server"], backends[rows], captured[rows],
                                    workdir, "floor-%d" % rows))
                  for rows in (SMALL, LARGE)}
        pages = {}
        for rows in (SMALL, LARGE):
            _, headers, body = split_response(captured[rows]["page"])
            pages[str(rows)] = (body, headers)
        nginx = start(Nginx(cores["server"], workdir, pages))

        figures, commands, paced_rates = {}, {}, []

        def record(kind, target, pids, script, port, sessions, rate=None):
            r, commands[kind] = measured(pids, script, port, cores["client"], sessions, seconds,
                                         rate)
            figures.setdefault(kind, {}).setdefault(target, []).append(r)
            return r

        first = labels[0]
        for i in range(runs):
            log("round %d of %d: pages and searches of %d and %d rows (Velmora, the floor, "
                "nginx), then paced searches" % (i + 1, runs, SMALL, LARGE))
            for rows in (SMALL, LARGE):
                mine = [label for label in labels if (label, rows) in servers]
                sessions = servers[first, rows]
                for label in mine:
                    s = servers[label, rows]
                    record("page_%d" % rows, label, s.pids, "page.lua", s.server.port, s.page_file)
                record("page_%d" % rows, "floor", floors[rows].pids, "page.lua", floors[rows].port,
                       sessions.page_file)
                record("page_%d" % rows, "nginx", nginx.pids, "page.lua", nginx.ports[str(rows)],
                       sessions.page_file)
                for label in mine:
                    s = servers[label, rows]
                    record("search_%d" % rows, label, s.pids, "search.lua", s.server.port,
                           s.search_file)
                floor_run = record("search_%d" % rows, "floor", floors[rows].pids, "search.lua",
                                   floors[rows].port, sessions.search_file)
                if rows == SMALL:
                    rate = floor_run["searches_per_s"] / 2
            paced_rates.append(rate)
            for label in labels:
                s = servers[label, SMALL]
                record("paced_%d" % SMALL, label, s.pids, "search.lua", s.server.port,
                       s.search_file, rate)
            record("paced_%d" % SMALL, "floor", floors[SMALL].pids, "search.lua",
                   floors[SMALL].port, servers[first, SMALL].search_file, rate)

        for s in servers.values():
            s.check()
        return {
            "variants": labels,
            "grids": [SMALL, LARGE],
            "page_bytes": {str(rows): len(captured[rows]["page"]) for rows in (SMALL, LARGE)},
            "redirect_bytes": len(captured[SMALL]["redirect"]),
            "request_bytes": len(captured[SMALL]["request"]),
            "paced_rates": paced_rates,
            "figures": {kind: {target: median_of(r) for target, r in by.items()}
                        for kind, by in figures.items()},
            "commands": commands,
        }
    finally:
        for thing in reversed(started):
            thing.stop()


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
    seconds = int(os.environ.get("VELMORA_BENCH_SECONDS", "5"))
    cores = pick_cores()
    log("server, the floor and nginx on cores %s, wrk on %s, back ends on %s%s" % (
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
