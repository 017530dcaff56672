#!/usr/bin/env python3
"""Writes what the server answers in each state a user meets, one file each,
so that two builds can be compared byte for byte with `diff -r`.

    scripts/page_states.py BUILD-DIR OUT-DIR

Starts BUILD-DIR's velmora-demo-backend and velmora (on 0.0.0.0:8888, so run it
in a network namespace of its own: `unshare -n`), and walks a session through
the login page, a refused login, a refused post (no token, a text too long),
an accepted login, a search with its grid, the paging buttons, a cell click's
alert, the page asked for with the id a login replaced, an ended session, the
files, the health answers and the refusals of method and path. A second server
with one event place, its style sheet on another host and a back end that
holds every request, gives the busy page of an event and the alert of an
exchange whose back end closed.

Each file holds the status line, the header fields in order and the body.
What differs by chance from run to run is masked: the session id in the
cookie and the event token in the page.
"""

import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.parse

PORT = 8888
DEMO_ADDRESS = "127.0.0.91"
HOLDING_ADDRESS = "127.0.0.92"
READY_LIMIT_S = 20
TOKEN = re.compile(rb'(name="_token" value=")[0-9a-f]+(")')
SID = re.compile(r"sid=[0-9a-f]+")


class Server:
    """A program started with env, once it has printed `ready`."""

    def __init__(self, argv, env, ready):
        self.proc = subprocess.Popen(argv, env={**os.environ, **env}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = []
        timer = threading.Timer(READY_LIMIT_S, self.proc.kill)
        timer.start()
        try:
            for line in self.proc.stdout:
                seen.append(line)
                if ready in line:
                    break
            else:
                raise RuntimeError(f"{argv[0]} did not start:\n" + b"".join(seen).decode())
        finally:
            timer.cancel()
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


class HoldingBackend:
    """Accepts exchanges and answers none until released, then closes them."""

    def __init__(self, address):
        self.sock = socket.create_server((address, 24150))
        self.held = []
        self.arrived = threading.Semaphore(0)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.arrived.release()

    def release(self):
        for conn in self.held:
            conn.close()
        self.held.clear()

    def close(self):
        self.release()
        self.sock.close()


class Browser:
    """A client with one cookie, as a browser keeps it."""

    def __init__(self, out):
        self.out = out
        self.sid = None
        self.token = None

    def request(self, method, target, fields=None, name=None, cookie=True):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
        headers = {}
        body = None
        if cookie and self.sid:
            headers["Cookie"] = "sid=" + self.sid
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        for field, value in r.getheaders():
            if field.lower() == "set-cookie":
                self.sid = re.search(r"sid=([0-9a-f]+)", value).group(1)
        if m := re.search(rb'name="_token" value="([0-9a-f]+)"', data):
            self.token = m.group(1).decode()
        if name:
            self.record(name, r, data)
        return r.status, data

    def record(self, name, r, data):
        lines = [f"HTTP/1.1 {r.status} {r.reason}"]
        for field, value in r.getheaders():
            lines.append(f"{field}: {SID.sub('sid=*', value)}")
        text = ("\n".join(lines) + "\n\n").encode() + TOKEN.sub(rb"\1*\2", data)
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(text)

    def post(self, event, name=None, args="", token=None, **edits):
        fields = {"_token": self.token if token is None else token, "_event": event, "_args": args}
        fields.update(edits)
        status, _ = self.request("POST", "/", fields, name=name and name + ".post")
        if status == 303 and name:
            self.request("GET", "/", name=name)
        return status


def first_cell_args(page):
    m = re.search(rb'data-event="IWGrid1\.OnCellClick" data-args="([^"]*)"', page)
    return m.group(1).decode() if m else ""


def walk_demo(build, out):
    b = Browser(out)
    b.request("GET", "/", name="01-login-page")
    b.request("GET", "/", name="02-login-page-again")
    b.post("IWButton1.OnClick", "03-login-refused", IWEdit1="demo", IWEdit2="wrong")
    b.post("IWButton1.OnClick", "04-no-token", token="", IWEdit1="demo", IWEdit2="demo")
    b.post("IWButton1.OnClick", "05-text-too-long", IWEdit1="d" * 1025, IWEdit2="demo")
    before_login = b.sid
    b.post("IWButton1.OnClick", "06-logged-in", IWEdit1="demo", IWEdit2="demo")
    b.post("IWButton2.OnClick", "07-search", IWEdPtName="Smith")
    b.post("IWBtnNext.OnClick", "08-next")
    b.post("iWBtnPrev.OnClick", "09-prev")
    b.post("IWButton2.OnClick", "10-search-none", IWEdPtName="Zzzzqx")
    b.post("IWButton2.OnClick", None, IWEdPtName="Jones")
    _, page = b.request("GET", "/")
    b.post("IWGrid1.OnCellClick", "11-cell-click", args=first_cell_args(page))
    b.request("GET", "/", name="12-alert-shown-once")
    old = Browser(out)
    old.sid = before_login
    old.request("GET", "/", name="13-replaced-id")
    gone = Browser(out)
    gone.post("IWButton1.OnClick", "14-session-ended", token="0" * 32)
    for name, target in [("velmora.js", "/velmora.js"), ("velmora-web.css", "/velmora-web.css"),
                         ("velmora.css", "/velmora/css/velmora.css"),
                         ("favicon.ico", "/favicon.ico"), ("missing", "/nothing-here"),
                         ("healthz", "/healthz"), ("readyz", "/readyz")]:
        b.request("GET", target, name="20-file-" + name)
    m = re.search(rb'<img[^>]* src="([^"]+)"', open(os.path.join(out, "01-login-page"), "rb").read())
    b.request("GET", m.group(1).decode(), name="20-file-picture")
    b.request("HEAD", "/healthz", name="21-head-healthz")
    b.request("PUT", "/", name="22-put")
    b.request("POST", "/velmora.js", fields={}, name="23-post-file")


def walk_busy(build, out):
    backend = HoldingBackend(HOLDING_ADDRESS)
    velmora = Server([os.path.join(build, "velmora")],
                     {"VELMORA_BACKEND_HOST": HOLDING_ADDRESS, "VELMORA_MAX_EVENTS": "1",
                      "VELMORA_STYLESHEET_HOST": "styles.example:8080"},
                     b"event=started")
    try:
        a = Browser(out)
        a.request("GET", "/", name="30-styles-elsewhere")
        result = {}
        held = threading.Thread(target=lambda: result.setdefault(
            "status", a.post("IWButton1.OnClick", None, IWEdit1="demo", IWEdit2="demo")))
        held.start()
        backend.arrived.acquire()
        other = Browser(out)
        other.request("GET", "/", name="31-second-session")
        other.post("IWButton1.OnClick", "32-server-busy", IWEdit1="demo", IWEdit2="demo")
        backend.release()
        held.join()
        a.request("GET", "/", name="33-backend-closed-alert")
        a.request("GET", "/", name="34-after-alert")
    finally:
        velmora.stop()
        backend.close()


def main():
    build, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        backend = Server([os.path.join(build, "velmora-demo-backend")],
                         {"VELMORA_DEMO_ADDRESS": DEMO_ADDRESS,
                          "VELMORA_DEMO_DB": os.path.join(tmp, "demo.db")}, b"listening on")
        try:
            velmora = Server([os.path.join(build, "velmora")],
                             {"VELMORA_BACKEND_HOST": DEMO_ADDRESS}, b"event=started")
            try:
                walk_demo(build, out)
            finally:
                velmora.stop()
        finally:
            backend.stop()
    walk_busy(build, out)


if __name__ == "__main__":
    main()
