"""A scriptable fake of the cloud service ("/session", "/heartbeat",
"/ai/saved-session/summary") on loopback, over HTTP or HTTPS with a test CA.
Every request is recorded with its headers and parsed body; answers come
from per-path scripts, then from a default."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time


class Answer:
    def __init__(self, status=200, body=None, raw=None, delay_s=0.0):
        self.status = status
        self.body = body
        self.raw = raw
        self.delay_s = delay_s

    def payload(self):
        if self.raw is not None:
            return self.raw
        if self.body is None:
            return b""
        return json.dumps(self.body).encode()


class Request:
    def __init__(self, path, headers, raw, at):
        self.path = path
        self.headers = headers
        self.raw = raw
        self.at = at
        try:
            self.body = json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            self.body = None


class LoopbackCA:
    """A throw-away certificate authority and a server certificate for
    localhost, 127.0.0.1 and ::1, made with the openssl program."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tirsano-ca-")
        self.ca_cert = os.path.join(self.dir, "ca.pem")
        self.cert = os.path.join(self.dir, "server.pem")
        self.key = os.path.join(self.dir, "server.key")
        ca_key = os.path.join(self.dir, "ca.key")
        csr = os.path.join(self.dir, "server.csr")
        ext = os.path.join(self.dir, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n")
        run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, timeout=60)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca_cert,
            "-days", "2", "-subj", "/CN=Tirsano Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr, "-subj", "/CN=localhost")
        run("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", self.cert, "-days", "2", "-extfile", ext)

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class CloudLog:
    """What every fake cloud shares: the requests received, in order, with
    waits on them, and the bodies of the usual answers: a fresh session
    whose tokens carry their number, and a heartbeat that rotates its
    token."""

    def __init__(self, provider_url):
        self.provider_url = provider_url
        self.requests = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._hb_counter = 0
        self._session_counter = 0

    def _session_body(self):
        self._session_counter += 1
        n = self._session_counter
        return {"soniox_key": f"provider-key-{n}", "soniox_ws_url": self.provider_url,
                "heartbeat_token": f"hb-{n}-0", "reconnect_token": f"rt-{n}"}

    def _heartbeat_body(self, req):
        token = (req.body or {}).get("heartbeat_token", "")
        self._hb_counter += 1
        return {"next_heartbeat_token": f"{token}>{self._hb_counter}"}

    def _record(self, req):
        """Keeps `req`; the caller holds the lock."""
        self.requests.append(req)
        self._cond.notify_all()

    def of(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def wait_requests(self, path, count, timeout=20):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self.requests if r.path == path]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{path}: {len(got)} of {count} requests")
                self._cond.wait(left)


class FakeCloud(CloudLog):
    """Start with start(); answers are scripted with script(path, *answers)
    (used in order, then the default of that path)."""

    def __init__(self, provider_url="", tls_ca=None, host="127.0.0.1"):
        super().__init__(provider_url)
        self._scripts = {}
        self._tls_ca = tls_ca
        self._host = host
        self.defaults = {
            "/session": self._default_session,
            "/heartbeat": self._default_heartbeat,
            "/ai/saved-session/summary": lambda req: Answer(404, {"detail": "not scripted"}),
        }

    def _default_session(self, req):
        return Answer(200, self._session_body())

    def _default_heartbeat(self, req):
        return Answer(200, self._heartbeat_body(req))

    def script(self, path, *answers):
        with self._lock:
            self._scripts.setdefault(path, []).extend(answers)

    def _answer_for(self, req):
        with self._cond:
            self._record(req)
            queue = self._scripts.get(req.path)
            if queue:
                answer = queue.pop(0)
                return answer(req) if callable(answer) else answer
            default = self.defaults.get(req.path)
            return default(req) if default else Answer(404, {"detail": "no such path"})

    def start(self):
        cloud = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                req = Request(self.path, {k.lower(): v for k, v in self.headers.items()}, raw, time.monotonic())
                answer = cloud._answer_for(req)
                if answer.delay_s:
                    time.sleep(answer.delay_s)
                data = answer.payload()
                self.send_response(answer.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            address_family = __import__("socket").AF_INET6 if ":" in self._host else __import__("socket").AF_INET

        self._server = Server((self._host, 0), Handler)
        if self._tls_ca is not None:
            self._server.socket = self._tls_ca.server_context().wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    @property
    def url(self):
        port = self._server.server_address[1]
        scheme = "https" if self._tls_ca is not None else "http"
        host = f"[{self._host}]" if ":" in self._host else self._host
        if self._tls_ca is not None and self._host == "127.0.0.1":
            host = "127.0.0.1"
        return f"{scheme}://{host}:{port}"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
