#!/usr/bin/env python3
"""The real latency test of many nodes, through the API of the built service.

Runs inside a network namespace of its own (loopback only): a v2ray server
core stands for the nodes' server (every node is a vmess node to it), a
loopback web server is the test URL, and Debian's v2ray behind the Xray
command line is the service's core. Prints the wall time of
POST /api/nodes/delay {"mode": "real"} for N nodes (default 200), how many
succeeded, and the most child processes the service had at once.

Usage: unshare -n -- sh -c 'ip link set lo up && exec python3 bench/realdelay.py [N]'
       (VOSTREL_BIN picks the binary, default build/vostrel)
"""
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200
UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf"
here = os.path.dirname(os.path.abspath(__file__))
binary = os.environ.get("VOSTREL_BIN", os.path.join(here, "..", "build", "vostrel"))
v2ray = shutil.which("v2ray")
if not v2ray:
    sys.exit("v2ray is not installed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, secs=20):
    end = time.time() + secs
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"port {port} did not open")


class NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024  # all requests arrive at once


tmp = tempfile.mkdtemp(prefix="vostrel-realdelay-")
web = Server(("127.0.0.1", 0), NoContent)
threading.Thread(target=web.serve_forever, daemon=True).start()

# The nodes' server: vmess on loopback, resolving the test host to loopback.
server_port = free_port()
with open(os.path.join(tmp, "server.json"), "w") as f:
    json.dump({
        "log": {"loglevel": "warning"},
        "dns": {"hosts": {"test.internal": "127.0.0.1"}},
        "inbounds": [{"listen": "127.0.0.1", "port": server_port, "protocol": "vmess",
                      "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
        "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}],
    }, f)
server = subprocess.Popen([v2ray, "-config", os.path.join(tmp, "server.json")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

data = os.path.join(tmp, "data")
os.makedirs(os.path.join(data, "bin"))
xray = os.path.join(data, "bin", "xray")
with open(xray, "w") as f:
    f.write(f'#!/bin/sh\ncase "$1" in\nrun) exec \'{v2ray}\' -config "$3" ;;\n'
            f'version) exec \'{v2ray}\' -version ;;\nesac\nexit 2\n')
os.chmod(xray, 0o755)

port = free_port()
env = dict(os.environ, VOSTREL_DATA=data, VOSTREL_LISTEN=f"127.0.0.1:{port}",
           VOSTREL_INITIAL_PASSWORD="bench-password-1")
service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    wait_port(port)
    wait_port(server_port)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(method, path, body=None, headers={}):
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json", **headers})
        r = conn.getresponse()
        return r, json.loads(r.read() or b"{}")

    r, j = call("POST", "/api/login", {"username": "admin", "password": "bench-password-1"})
    auth = {"Cookie": r.getheader("Set-Cookie").split(";")[0], "X-CSRF-Token": j["csrf_token"]}
    links = "\n".join(
        "vmess://" + __import__("base64").b64encode(json.dumps({
            "v": "2", "ps": f"n{i}", "add": "127.0.0.1", "port": str(server_port), "id": UUID,
            "aid": "0", "net": "tcp", "type": "none", "tls": ""}).encode()).decode()
        for i in range(N))
    r, j = call("POST", "/api/nodes/import-links", {"text": links}, auth)
    assert j.get("added") == N, j
    r, j = call("PUT", "/api/settings",
                {"latency_test_url": f"http://test.internal:{web.server_address[1]}/generate_204"}, auth)
    assert r.status == 200, j

    most = 0
    stop = threading.Event()

    def count_children():
        global most
        while not stop.is_set():
            try:
                kids = 0
                for t in os.listdir(f"/proc/{service.pid}/task"):
                    with open(f"/proc/{service.pid}/task/{t}/children") as f:
                        kids += len(f.read().split())
                most = max(most, kids)
            except OSError:
                pass
            time.sleep(0.005)

    watcher = threading.Thread(target=count_children)
    watcher.start()
    t0 = time.monotonic()
    r, j = call("POST", "/api/nodes/delay", {"mode": "real"}, auth)
    wall = time.monotonic() - t0
    stop.set()
    watcher.join()
    results = j.get("results", {})
    ok = [v["delay_ms"] for v in results.values() if "delay_ms" in v]
    errors = sorted({v.get("error") for v in results.values() if "error" in v})
    print(f"real latency test of {N} nodes: {wall * 1000:.0f} ms wall, {len(ok)} answered"
          + (f" (median {sorted(ok)[len(ok) // 2]} ms, max {max(ok)} ms)" if ok else "")
          + f", most children of the service at once: {most}")
    if errors:
        print("errors:", errors[:5])
finally:
    service.terminate()
    service.wait()
    server.kill()
    server.wait()
    web.shutdown()
    shutil.rmtree(tmp, ignore_errors=True)
