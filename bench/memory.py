#!/usr/bin/env python3
"""Resident memory of the service, as a router would see it.

Usage: bench/memory.py [--minutes M] [--bin PATH]

1. Idle with an empty data directory: start, wait until it answers, let it
   settle for a second, read its memory, stop.
2. Loaded: 1,000 nodes, 20 custom rules and full rule lists (120,000 China
   domains, 9,000 + 3,000 China address blocks, 6,000 gfwlist domains), mode
   bypass_mainland; the proxy started on one node with a stand-in core; then
   the dashboard's refresh (its five GETs together every 3 s) for M minutes
   (10 by default). Prints the memory after the start, the highest sample
   and the end, with the end's breakdown (/proc/PID/smaps_rollup) and threads.

Only 127.0.0.1 is contacted; the stand-in core opens no socket. Run it under
`nice -n 19` on a shared machine: only the memory figures are read.
"""
import argparse
import concurrent.futures
import http.cookiejar
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FAKE_CORE = os.path.join(ROOT, "tests", "fixtures", "cores", "fake-xray.sh")
FAKE_LISTENER = os.path.join(ROOT, "tests", "fixtures", "cores", "listen.py")  # opens the fake core's ports
PASSWORD = "bench-password"
DASHBOARD = ["/api/proxy/status", "/api/nodes", "/api/settings", "/api/sysproxy", "/api/components"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kib(pid, key, name="status"):
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mib(k):
    return "%.2f MiB" % (k / 1024)


def memory(pid):
    return "RSS %s (anonymous %s, file %s), %d threads" % (
        mib(kib(pid, "VmRSS")), mib(kib(pid, "RssAnon")), mib(kib(pid, "RssFile")), kib(pid, "Threads"))


class Service:
    def __init__(self, binary, data):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        env = dict(os.environ, VOSTREL_DATA=data, VOSTREL_LISTEN="127.0.0.1:%d" % self.port,
                   VOSTREL_INITIAL_PASSWORD=PASSWORD)
        self.log = open(os.path.join(os.path.dirname(data), "stderr"), "w")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=self.log)
        self.csrf = ""
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        end = time.monotonic() + 120  # nice 19 on a busy machine starts slowly
        while True:
            if self.proc.poll() is not None:
                sys.exit("the service exited with %d" % self.proc.returncode)
            try:
                urllib.request.urlopen(self.base + "/api/system/status", timeout=5).read()
                break
            except urllib.error.HTTPError:
                break  # it answers, if only that a login is needed
            except OSError:
                if time.monotonic() > end:
                    sys.exit("the service did not answer")
                time.sleep(0.05)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if self.csrf:
            req.add_header("X-CSRF-Token", self.csrf)
        with self.opener.open(req, timeout=30) as r:
            reply = json.loads(r.read())
        if not reply.get("ok"):
            sys.exit("%s %s: %s" % (method, path, reply))
        return reply

    def login(self):
        self.csrf = self.call("POST", "/api/login", {"username": "admin", "password": PASSWORD})["csrf_token"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        self.log.close()
        if rc != 0:
            sys.exit("the service exited with %d" % rc)


def write_lists(data):
    rules = os.path.join(data, "rules")
    os.makedirs(rules, exist_ok=True)

    def write(name, lines):
        with open(os.path.join(rules, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    write("chnlist", ["cn-site%06d.com" % i for i in range(120000)])
    write("chnroute", ["%d.%d.%d.0/24" % (1 + i // 65536 % 200, i // 256 % 256, i % 256) for i in range(9000)])
    write("chnroute6", ["2400:%x::/32" % i for i in range(3000)])
    write("gfwlist", ["blocked%05d.org" % i for i in range(6000)])


def idle(binary):
    tmp = tempfile.mkdtemp(prefix="vostrel-mem-")
    try:
        s = Service(binary, os.path.join(tmp, "data"))
        time.sleep(3)  # start-up settles: its short-lived threads end, its pages go back (2 s)
        print("idle, empty data directory: " + memory(s.proc.pid))
        s.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def loaded(binary, minutes):
    tmp = tempfile.mkdtemp(prefix="vostrel-mem-")
    data = os.path.join(tmp, "data")
    try:
        os.makedirs(os.path.join(data, "bin"))
        shutil.copy(FAKE_CORE, os.path.join(data, "bin", "xray"))
        os.chmod(os.path.join(data, "bin", "xray"), 0o755)
        os.makedirs(os.path.join(data, "fake"), exist_ok=True)
        shutil.copy(FAKE_LISTENER, os.path.join(data, "fake", "listen.py"))
        subprocess.run([sys.executable, os.path.join(HERE, "gen_nodes.py"), "1000",
                        os.path.join(data, "nodes.json")], check=True)
        write_lists(data)
        s = Service(binary, data)
        pid = s.proc.pid
        time.sleep(3)
        print("idle, 1,000 nodes and the lists: " + memory(pid))
        s.login()
        s.call("PUT", "/api/settings", {"routing_mode": "bypass_mainland"})
        for i in range(20):
            kind = "domain" if i % 2 == 0 else "ip"
            entries = (["domain:rule%d-%d.example" % (i, j) for j in range(5)] if kind == "domain"
                       else ["10.%d.%d.0/24" % (i, j) for j in range(5)])
            s.call("POST", "/api/rules", {"kind": kind, "action": ["proxy", "direct", "block"][i % 3],
                                          "entries": entries, "comment": "rule %d" % i})
        first = s.call("GET", "/api/nodes")["nodes"][0]["id"]
        s.call("POST", "/api/proxy/start", {"node_ids": [first]})
        print("after the proxy start: " + memory(pid))
        peak = 0
        ticks = 0
        end = time.monotonic() + minutes * 60
        with concurrent.futures.ThreadPoolExecutor(len(DASHBOARD)) as pool:
            next_tick = time.monotonic()
            while time.monotonic() < end:
                list(pool.map(lambda p: s.call("GET", p), DASHBOARD))
                ticks += 1
                peak = max(peak, kib(pid, "VmRSS"))
                next_tick += 3
                time.sleep(max(0.0, next_tick - time.monotonic()))
        print("dashboard refreshes: %d over %.1f minutes; highest sampled RSS %s, peak (VmHWM) %s" % (
            ticks, minutes, mib(peak), mib(kib(pid, "VmHWM"))))
        print("end: " + memory(pid))
        with open("/proc/%d/smaps_rollup" % pid) as f:
            keep = ("Rss", "Pss_Anon", "Pss_File", "Shared_Clean", "Private_Clean", "Private_Dirty", "Anonymous")
            print("  " + ", ".join(" ".join(l.split()[:2]) + " kB" for l in f if l.startswith(keep)))
        s.call("POST", "/api/proxy/stop")
        s.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-static", "vostrel"))
    a = ap.parse_args()
    print("executable: %s (%d bytes)" % (a.bin, os.path.getsize(a.bin)))
    idle(a.bin)
    loaded(a.bin, a.minutes)


if __name__ == "__main__":
    main()
