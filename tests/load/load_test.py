#!/usr/bin/env python3
"""The real service under load and under hostile clients, on loopback only.

  load_test.py BINARY load     100 keep-alive connections of mixed API traffic
                               (reads, writes, wrong-password logins, delay tests
                               against loopback ports) for VOSTREL_LOAD_SECONDS
                               (default 60) against 5,000 stored nodes
  load_test.py BINARY hostile  1,000 idle connections, slow-header and slow-body
                               clients, a 1 GiB chunked body and 10,000 requests
                               on one connection, while another client keeps
                               asking and must keep being answered

Each mode exits non-zero on a failure and prints resident memory (start, peak,
end) and thread counts of the service.
"""
import asyncio
import json
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PASSWORD = "load-test-password"
MiB = 1024 * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()[0] if v.split() else ""
    return int(out["VmRSS"]) * 1024, int(out["VmHWM"]) * 1024, int(out["Threads"])


class Service:
    def __init__(self, binary, nodes=0, node_port=1):
        self.dir = tempfile.mkdtemp(prefix="vostrel-load-")
        if nodes:
            with open(os.path.join(self.dir, "nodes.json"), "w") as f:
                json.dump([{"id": "%016x" % (0x1000000000 + i), "name": "节点 %05d" % i, "protocol": "trojan",
                            "address": "127.0.0.1", "port": node_port if i % 2 else 1,
                            "password": "pw-%d" % i, "created_at": "2026-12-14T05:06:41Z"} for i in range(nodes)],
                          f, indent=2)
        self.port = free_port()
        env = dict(os.environ, VOSTREL_DATA=self.dir, VOSTREL_LISTEN=f"127.0.0.1:{self.port}",
                   VOSTREL_INITIAL_PASSWORD=PASSWORD)
        self.log = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen([binary], env=env, stderr=self.log, stdout=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("service did not come up: " + self.stderr())

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def sample(self):
        return proc_status(self.proc.pid)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Conn:
    """One keep-alive HTTP/1.1 connection."""

    def __init__(self, port, cookie="", csrf=""):
        self.port, self.cookie, self.csrf = port, cookie, csrf
        self.r = self.w = None

    async def open(self):
        self.r, self.w = await asyncio.open_connection("127.0.0.1", self.port)

    async def request(self, method, path, body=None, timeout=30):
        if self.w is None:
            await self.open()
        data = b"" if body is None else json.dumps(body).encode()
        head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        if self.cookie:
            head += f"Cookie: vostrel_session={self.cookie}\r\nX-CSRF-Token: {self.csrf}\r\n"
        if data or method in ("POST", "PUT"):
            head += f"Content-Length: {len(data)}\r\n"
        self.w.write(head.encode() + b"\r\n" + data)
        return await asyncio.wait_for(self.read_reply(), timeout)

    async def read_reply(self):
        status = int((await self.r.readuntil(b"\r\n")).split()[1])
        length, chunked, close = 0, False, False
        while True:
            line = (await self.r.readuntil(b"\r\n")).strip()
            if not line:
                break
            k, _, v = line.decode("latin-1").partition(":")
            k, v = k.lower(), v.strip()
            if k == "content-length":
                length = int(v)
            elif k == "transfer-encoding" and "chunked" in v.lower():
                chunked = True
            elif k == "connection" and v.lower() == "close":
                close = True
        if chunked:
            body = b""
            while True:
                size = int((await self.r.readuntil(b"\r\n")).split(b";")[0], 16)
                body += await self.r.readexactly(size + 2)
                if size == 0:
                    break
        else:
            body = await self.r.readexactly(length)
        if close:
            self.close()
        return status, body

    def close(self):
        if self.w is not None:
            self.w.close()
        self.r = self.w = None


async def login(port):
    c = Conn(port)
    await c.open()
    body = json.dumps({"username": "admin", "password": PASSWORD}).encode()
    c.w.write(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body)
    status = int((await c.r.readuntil(b"\r\n")).split()[1])
    cookie = ""
    length = 0
    while True:
        line = (await c.r.readuntil(b"\r\n")).strip().decode()
        if not line:
            break
        k, _, v = line.partition(":")
        if k.lower() == "set-cookie" and v.strip().startswith("vostrel_session="):
            cookie = v.strip().split(";")[0].split("=", 1)[1]
        if k.lower() == "content-length":
            length = int(v)
    reply = json.loads(await c.r.readexactly(length))
    c.close()
    assert status == 200, reply
    return cookie, reply["csrf_token"]


def report(name, samples):
    rss = [s[0] for s in samples]
    threads = [s[2] for s in samples]
    print(f"{name}: RSS start {rss[0] / MiB:.1f} MiB, peak {max(rss) / MiB:.1f} MiB "
          f"(high-water mark {max(s[1] for s in samples) / MiB:.1f} MiB), end {rss[-1] / MiB:.1f} MiB; "
          f"threads start {threads[0]}, peak {max(threads)}, end {threads[-1]}")


# ---- load -----------------------------------------------------------------------


async def mixed(svc, seconds, failures, counts):
    # Half the nodes point at a listener here, half at a closed port.
    cookie, csrf = await login(svc.port)
    ids = ["%016x" % (0x1000000000 + i) for i in range(5000)]
    stop = time.time() + seconds

    async def worker(k):
        rng = random.Random(k)
        c = Conn(svc.port, cookie, csrf)
        mine = []
        n = 0
        while time.time() < stop:
            n += 1
            r = rng.random()
            if r < 0.30:
                want, (st, _) = (200,), await c.request("GET", "/api/system/status")
            elif r < 0.45:
                want, (st, _) = (200,), await c.request("GET", "/api/nodes")
            elif r < 0.55:
                want, (st, _) = (200,), await c.request("GET", "/api/proxy/status")
            elif r < 0.70:
                want, (st, body) = (201,), await c.request("POST", "/api/nodes", {
                    "name": f"load {k}-{n}", "protocol": "trojan", "address": "127.0.0.1", "port": 2,
                    "password": "pw"})
                if st == 201:
                    mine.append(json.loads(body)["node"]["id"])
            elif r < 0.80 and mine:
                want, (st, _) = (200,), await c.request("PUT", "/api/nodes/" + mine[-1], {
                    "name": f"load {k}-{n}u", "protocol": "trojan", "address": "127.0.0.1", "port": 3,
                    "password": "pw"})
            elif r < 0.88 and mine:
                want, (st, _) = (200,), await c.request("DELETE", "/api/nodes/" + mine.pop())
            elif r < 0.90:
                # A wrong password on a connection of its own, like a stranger.
                s = Conn(svc.port)
                want, (st, _) = (401, 429), await s.request("POST", "/api/login",
                                                           {"username": "admin", "password": "wrong"})
                s.close()
            else:
                want, (st, _) = (200,), await c.request("POST", "/api/nodes/delay",
                                                       {"ids": rng.sample(ids, 20)})
            counts[st] = counts.get(st, 0) + 1
            if st not in want:
                failures.append(f"connection {k}: status {st}")
        c.close()

    await asyncio.gather(*(worker(k) for k in range(100)))


def run_load(binary):
    seconds = float(os.environ.get("VOSTREL_LOAD_SECONDS", "60"))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)  # accepted by the kernel's backlog alone: a probe only connects
    svc = Service(binary, nodes=5000, node_port=listener.getsockname()[1])
    failures, counts, samples = [], {}, []
    try:
        async def main():
            task = asyncio.ensure_future(mixed(svc, seconds, failures, counts))
            while not task.done():
                samples.append(svc.sample())
                await asyncio.wait([task], timeout=1)
            task.result()

        asyncio.run(main())
        # The first quarter is warm-up: caches fill, threads join.
        warm = samples[max(1, len(samples) // 4):]
        report("load", warm)
        total = sum(counts.values())
        print(f"load: {total} requests in {seconds:.0f} s, statuses {dict(sorted(counts.items()))}")
        if warm[-1][0] > warm[0][0] * 1.25 + 4 * MiB:
            failures.append(f"resident memory grew from {warm[0][0] / MiB:.1f} to {warm[-1][0] / MiB:.1f} MiB")
        half = len(warm) // 2
        if max(s[2] for s in warm[half:]) > max(s[2] for s in warm[:half]) + 2:
            failures.append("threads kept growing: " + str([s[2] for s in warm]))
        if svc.proc.poll() is not None:
            failures.append("the service died")
    finally:
        svc.close()
        listener.close()
    return failures


# ---- hostile ----------------------------------------------------------------------


async def hostile(svc, failures, samples):
    cookie, csrf = await login(svc.port)
    done = asyncio.Event()
    worst = [0.0]

    async def prober():
        # Another client that must keep being answered through all of it.
        while not done.is_set():
            c = Conn(svc.port, cookie, csrf)
            t = time.time()
            try:
                st, _ = await c.request("GET", "/api/system/status", timeout=10)
                if st != 200:
                    failures.append(f"prober got {st}")
            except Exception as e:  # noqa: BLE001 - any failure to be answered counts
                failures.append(f"prober not answered: {e!r}")
            worst[0] = max(worst[0], time.time() - t)
            c.close()
            samples.append(svc.sample())
            await asyncio.sleep(0.2)

    async def idle_connections(n):
        conns = []
        for _ in range(n):
            conns.append(await asyncio.open_connection("127.0.0.1", svc.port))
        return conns

    async def slow_header(n_clients, seconds):
        # One byte of the head every half second: the read-header time-out ends them.
        async def one():
            r, w = await asyncio.open_connection("127.0.0.1", svc.port)
            head = b"GET /api/system/status HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 200
            t = time.time()
            for b in head:
                if r.at_eof() or w.is_closing():
                    break
                w.write(bytes([b]))
                try:
                    await w.drain()
                except ConnectionError:
                    break
                try:
                    if await asyncio.wait_for(r.read(1), 0.5) == b"":
                        break
                except asyncio.TimeoutError:
                    pass
                if time.time() - t > seconds:
                    failures.append("a slow head was still read after %d s" % seconds)
                    break
            w.close()
        await asyncio.gather(*(one() for _ in range(n_clients)))

    async def slow_body(n_clients, seconds):
        async def one():
            c = Conn(svc.port, cookie, csrf)
            await c.open()
            c.w.write(f"POST /api/nodes HTTP/1.1\r\nHost: x\r\nCookie: vostrel_session={cookie}\r\n"
                      f"X-CSRF-Token: {csrf}\r\nContent-Length: 100000\r\n\r\n".encode())
            end = time.time() + seconds
            while time.time() < end:
                c.w.write(b" ")
                await c.w.drain()
                await asyncio.sleep(0.5)
            c.close()
        await asyncio.gather(*(one() for _ in range(n_clients)))

    async def huge_chunked():
        # 1 GiB, generated as it goes; the service must stop taking it at its cap.
        r, w = await asyncio.open_connection("127.0.0.1", svc.port)
        w.write(f"POST /api/nodes HTTP/1.1\r\nHost: x\r\nCookie: vostrel_session={cookie}\r\n"
                f"X-CSRF-Token: {csrf}\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        chunk = b"100000\r\n" + b"[" * 0x100000 + b"\r\n"
        sent = 0
        try:
            while sent < 1024:
                w.write(chunk)
                await w.drain()
                sent += 1
            w.write(b"0\r\n\r\n")
            await w.drain()
        except ConnectionError:
            pass
        try:
            line = await asyncio.wait_for(r.readuntil(b"\r\n"), 30)
            st = int(line.split()[1])
            if st not in (400, 413):
                failures.append(f"1 GiB body answered {st}")
        except (asyncio.IncompleteReadError, ConnectionError):
            pass  # closed without a reply is as good
        print(f"hostile: the 1 GiB body was taken up to {sent} MiB")
        # The cap is 64 MiB; the rest is what the socket buffers of both ends hold.
        if sent > 80:
            failures.append(f"the 1 GiB body was read up to {sent} MiB, past its cap")
        w.close()

    async def many_on_one():
        c = Conn(svc.port, cookie, csrf)
        for i in range(10000):
            st, _ = await c.request("GET", "/api/system/status")
            if st != 200:
                failures.append(f"request {i} on one connection: {st}")
                break
            if c.w is None:
                failures.append(f"the connection closed after {i + 1} requests")
                break
        c.close()

    probe = asyncio.ensure_future(prober())
    idle = await idle_connections(1000)
    samples.append(svc.sample())
    await asyncio.gather(slow_header(5, 15), slow_body(5, 5), huge_chunked(), many_on_one())
    for _, w in idle:
        w.close()
    done.set()
    await probe
    print(f"hostile: slowest answer to the other client {worst[0] * 1000:.0f} ms")


def run_hostile(binary):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    svc = Service(binary)
    failures, samples = [], [svc.sample()]
    try:
        asyncio.run(hostile(svc, failures, samples))
        samples.append(svc.sample())
        report("hostile", samples)
        # The body cap is 64 MiB, and a body is never held in more than it
        # needs; the rest is the service itself with 1,000 open connections.
        # A router with 128 MiB can afford that once, not twice.
        peak = max(s[1] for s in samples)
        if peak > 88 * MiB:
            failures.append(f"resident memory reached {peak / MiB:.1f} MiB, past 88 MiB")
        if svc.proc.poll() is not None:
            failures.append("the service died")
    finally:
        svc.close()
    return failures


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    t0, c0 = time.time(), time.process_time()
    failures = run_load(binary) if mode == "load" else run_hostile(binary)
    print(f"{mode}: {time.time() - t0:.1f} s wall, {time.process_time() - c0:.1f} s CPU of the client")
    for f in failures[:20]:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
