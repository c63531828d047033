#!/usr/bin/env python3
"""Smoke test of a router executable under user-mode emulation.

Usage: smoke.py EMULATOR EXECUTABLE

Starts the executable on a fresh data directory and a loopback port, logs in,
adds a node, starts the proxy with the stand-in core of the supervision tests
(a shell script: the emulated service spawns it as any child), reads status
and logs, stops the proxy, takes a backup and restores it (the zip writer
and reader of the static build), offers a backup packed with bzip2 (which the
router builds leave out: refused, not a crash) and shuts the service down
with SIGTERM. Exits 0 when every step answered as it should.

The router builds carry an OpenSSL of their own with only what a TLS client
needs, so the service also fetches subscriptions over HTTPS from loopback
servers that each offer one kind of certificate, protocol version, key
exchange and cipher (the host's openssl makes the certificates), is refused
by an untrusted certificate and by a server that offers only TLS 1.1, and
enrols and uses the second login factor (HMAC-SHA-1 codes, recovery codes
kept as SHA-256).
"""
import base64
import hashlib
import hmac
import http.server
import ssl
import struct
import threading
import http.cookiejar
import io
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
import uuid
import warnings
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_CORE = os.path.join(HERE, "..", "fixtures", "cores", "fake-xray.sh")
# What the fake core becomes once it has printed its lines: it opens the
# core's ports, so that the start sees it come up.
FAKE_LISTENER = os.path.join(HERE, "..", "fixtures", "cores", "listen.py")
PASSWORD = "smoke-first-password"
# Emulation is slow, and a loaded machine slower: generous bounds, each one
# ending as soon as its condition holds.
START_BOUND = 60
STEP_BOUND = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, bound=STEP_BOUND):
    end = time.monotonic() + bound
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Client:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.csrf = ""
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        return self.send(req)

    def send(self, req):
        if self.csrf:
            req.add_header("X-CSRF-Token", self.csrf)
        try:
            with self.opener.open(req, timeout=STEP_BOUND) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def raw(self, path):
        with self.opener.open(self.base + path, timeout=STEP_BOUND) as r:
            return r.read()

    def upload(self, path, field, name, content):
        boundary = uuid.uuid4().hex
        body = b"".join([
            b"--%s\r\n" % boundary.encode(),
            b'Content-Disposition: form-data; name="%s"; filename="%s"\r\n' % (field.encode(), name.encode()),
            b"Content-Type: application/zip\r\n\r\n", content,
            b"\r\n--%s--\r\n" % boundary.encode()])
        req = urllib.request.Request(self.base + path, data=body, method="POST")
        req.add_header("Content-Type", "multipart/form-data; boundary=" + boundary)
        return self.send(req)

    def ok(self, method, path, body=None, status=200):
        code, reply = self.call(method, path, body)
        if code != status or not reply.get("ok"):
            raise AssertionError("%s %s: %d %s" % (method, path, code, reply))
        return reply


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead too: its parent just has not reaped it yet.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# ---- HTTPS ------------------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


# Key options of `openssl req -newkey` for each kind of certificate.
KEYS = {
    "rsa": ["rsa:2048"],
    "ecdsa": ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "ed25519": ["ed25519"],
}


def make_certs(tmp):
    """A trusted and an untrusted authority and leaves for 127.0.0.1."""
    paths = {}
    for ca in ("ca", "stranger"):
        key, pem = os.path.join(tmp, ca + ".key"), os.path.join(tmp, ca + ".pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                "-days", "2", "-subj", "/CN=smoke " + ca)
        paths[ca] = (pem, key)
    for name, newkey in list(KEYS.items()) + [("strange", KEYS["rsa"])]:
        signer = paths["stranger" if name == "strange" else "ca"]
        key, csr, pem = (os.path.join(tmp, name + ext) for ext in (".key", ".csr", ".pem"))
        openssl("req", "-new", "-newkey", *newkey, "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
        openssl("x509", "-req", "-in", csr, "-CA", signer[0], "-CAkey", signer[1], "-CAcreateserial",
                "-days", "2", "-copy_extensions", "copy", "-out", pem)
        paths[name] = (pem, key)
    return paths


# (name, certificate, highest version, TLS 1.2 ciphers, key exchange group,
# what the fetch must end in: None for success, else a text of the error).
TLS_CASES = [
    ("rsa-tls13", "rsa", ssl.TLSVersion.TLSv1_3, None, None, None),
    ("ed25519-tls13-p521", "ed25519", ssl.TLSVersion.TLSv1_3, None, "secp521r1", None),
    ("ecdsa-tls13-p384", "ecdsa", ssl.TLSVersion.TLSv1_3, None, "secp384r1", None),
    ("ecdsa-tls12-aes128gcm-p256", "ecdsa", ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256",
     "prime256v1", None),
    ("rsa-tls12-chacha20-x25519", "rsa", ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-CHACHA20-POLY1305", "X25519", None),
    ("rsa-tls12-aes256cbc", "rsa", ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES256-SHA384", None, None),
    ("untrusted", "strange", ssl.TLSVersion.TLSv1_3, None, None,
     "x509: certificate signed by an unknown authority"),
    ("tls11-only", "rsa", ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", None, "protocol version"),
]

SUBSCRIPTION = "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:443?encryption=none#tls-{}\n"


class Served(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = SUBSCRIPTION.format(self.server.case).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tls_server(paths, case):
    name, cert, highest, ciphers, group, _ = case
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*paths[cert])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1, on purpose
        if highest < ssl.TLSVersion.TLSv1_2:
            ctx.minimum_version = highest
        ctx.maximum_version = highest
    if ciphers:
        ctx.set_ciphers(ciphers)
    if group:
        ctx.set_ecdh_curve(group)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Served)
    server.case = name
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_https(c, paths):
    for case in TLS_CASES:
        name, want_error = case[0], case[-1]
        server = tls_server(paths, case)
        try:
            url = "https://127.0.0.1:%d/sub" % server.server_address[1]
            code, reply = c.call("POST", "/api/subscriptions", {"name": name, "url": url})
        finally:
            server.shutdown()
            server.server_close()
        if want_error is None:
            assert code == 201 and reply.get("added") == 1, (name, code, reply)
        else:
            assert code == 400 and want_error in reply.get("error", ""), (name, code, reply)
            print("%s: %s" % (name, reply["error"]))
    print("HTTPS: %d server kinds fetched or refused as they should" % len(TLS_CASES))


# ---- the second login factor --------------------------------------------------

def totp(secret, at):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8), casefold=True)
    digest = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)


def check_totp(c, port):
    secret = c.ok("POST", "/api/totp/setup", {"password": PASSWORD})["secret"]
    recovery = c.ok("POST", "/api/totp/enable", {"code": totp(secret, time.time())})["recovery_codes"]
    assert len(recovery) == 10, recovery
    fresh = Client(port)
    code, reply = fresh.call("POST", "/api/login", {"username": "admin", "password": PASSWORD})
    assert code == 401 and reply.get("totp_required"), (code, reply)
    # The code just used is refused (no replay), a recovery code is taken.
    fresh.ok("POST", "/api/login", {"username": "admin", "password": PASSWORD, "code": recovery[0]})
    print("second factor enrolled; the password alone asked for a code, a recovery code logged in")


def main():
    emulator, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    tmp = tempfile.mkdtemp(prefix="vostrel-smoke-")
    data = os.path.join(tmp, "data")  # absent: the service creates it
    os.makedirs(os.path.join(data, "bin"))
    shutil.copy(FAKE_CORE, os.path.join(data, "bin", "xray"))
    os.chmod(os.path.join(data, "bin", "xray"), 0o755)
    os.makedirs(os.path.join(data, "fake"))
    shutil.copy(FAKE_LISTENER, os.path.join(data, "fake", "listen.py"))
    paths = make_certs(tmp)
    # The test's authority alone: an empty hashed directory and its file.
    os.makedirs(os.path.join(tmp, "no-certs"))
    port = free_port()
    env = dict(os.environ, VOSTREL_DATA=data, VOSTREL_LISTEN="127.0.0.1:%d" % port,
               VOSTREL_INITIAL_PASSWORD=PASSWORD, VOSTREL_ALLOW_PRIVATE_FETCH="1",
               SSL_CERT_FILE=paths["ca"][0], SSL_CERT_DIR=os.path.join(tmp, "no-certs"))
    log_path = os.path.join(tmp, "stderr")
    log = open(log_path, "w")
    service = subprocess.Popen([emulator, exe], env=env, stdout=log, stderr=log)
    core_pid = 0
    try:
        c = Client(port)

        def answers():
            if service.poll() is not None:
                raise AssertionError("the service exited with %d" % service.returncode)
            try:
                return c.call("GET", "/api/system/status")[0] != 0
            except (urllib.error.URLError, ConnectionError, socket.timeout):
                return False
        wait_for("the service to answer", answers, START_BOUND)

        code, _ = c.call("POST", "/api/login", {"username": "admin", "password": "wrong-password"})
        assert code == 401, "a wrong password answered %d" % code
        login = c.ok("POST", "/api/login", {"username": "admin", "password": PASSWORD})
        c.csrf = login["csrf_token"]

        node = c.ok("POST", "/api/nodes", {
            "name": "smoke", "protocol": "vless", "address": "127.0.0.1", "port": 443,
            "uuid": "a3482e88-686a-4a58-8126-99c9df64b7bf"}, status=201)["node"]
        assert [n["id"] for n in c.ok("GET", "/api/nodes")["nodes"]] == [node["id"]]

        started = c.ok("POST", "/api/proxy/start", {"node_ids": [node["id"]]})
        status = c.ok("GET", "/api/proxy/status")["status"]
        assert status["running"] and status["node_id"] == node["id"], (started, status)
        core_pid = status["pid"]
        lines = wait_for("the core's output in the log", lambda: [
            l for l in c.ok("GET", "/api/proxy/logs")["lines"] if "fake core pid" in l])
        assert "run/config.json" in lines[0], lines
        with open(os.path.join(data, "run", "config.json")) as f:
            assert json.load(f)["outbounds"], "no outbound in the written configuration"

        c.ok("POST", "/api/proxy/stop")
        assert not c.ok("GET", "/api/proxy/status")["status"]["running"]
        wait_for("the core to be gone", lambda: not alive(core_pid))

        # The backup holds the node; restoring it writes the same files back.
        backup = c.raw("/api/backup")
        with zipfile.ZipFile(io.BytesIO(backup)) as z:
            assert "nodes.json" in z.namelist(), z.namelist()
            assert node["id"] in z.read("nodes.json").decode(), "the node is not in the backup"
            packed = io.BytesIO()
            with zipfile.ZipFile(packed, "w", compression=zipfile.ZIP_BZIP2) as b:
                for name in z.namelist():
                    b.writestr(name, z.read(name))
        code, reply = c.upload("/api/backup/restore", "file", "backup.zip", backup)
        assert code == 200 and reply["restored"] >= 1, (code, reply)
        code, reply = c.upload("/api/backup/restore", "file", "bzip2.zip", packed.getvalue())
        assert code in (400, 500) and reply.get("error"), (code, reply)
        print("bzip2 backup refused: %d %s" % (code, reply["error"]))
        assert [n["id"] for n in c.ok("GET", "/api/nodes")["nodes"]] == [node["id"]]

        check_https(c, paths)
        check_totp(c, port)

        service.send_signal(signal.SIGTERM)
        rc = service.wait(timeout=STEP_BOUND)
        assert rc == 0, "the service exited with %d" % rc
        text = open(log_path, encoding="utf-8").read()
        for want in ("vostrel 已启动: http://127.0.0.1:%d" % port, "正在关闭……", "代理进程已停止"):
            assert want in text, "missing %r in the log:\n%s" % (want, text)
        assert PASSWORD not in text, "the password was logged"
    except BaseException:
        sys.stderr.write(open(log_path, encoding="utf-8", errors="replace").read())
        raise
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
        if core_pid and alive(core_pid):
            os.kill(core_pid, signal.SIGKILL)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("smoke test passed: %s under %s" % (os.path.basename(exe), os.path.basename(emulator)))


if __name__ == "__main__":
    main()
