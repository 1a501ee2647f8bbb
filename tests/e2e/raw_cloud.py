"""A cloud service on raw sockets (loopback only) that can misbehave at the
transport level: an answer dripped a byte at a time, header lines without
end, a body without end in sight, or no answer at all, each for as long as
the client stays. Unscripted requests get the usual answers of a fake
cloud: a session pointing at the fake provider and a heartbeat that rotates
its token. It has FakeCloud's shape, so a Rig can run on it."""
import json
import select
import socket
import threading
import time

from fake_cloud import CloudLog, Request


def answer_bytes(status, body):
    data = json.dumps(body).encode()
    return (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
            "Connection: close\r\n\r\n").encode() + data


class Normal:
    """A whole answer at once; `body` may be a function of the request."""

    def __init__(self, status=200, body=None):
        self.status = status
        self.body = body

    def pieces(self, req):
        body = self.body(req) if callable(self.body) else self.body
        yield answer_bytes(self.status, body), 0.0


class DripBytes:
    """A real answer, one byte every `interval` seconds."""

    def __init__(self, interval, status=200, body=None):
        self.interval = interval
        self.answer = answer_bytes(status, body if body is not None else {})

    def pieces(self, req):
        for i in range(len(self.answer)):
            yield self.answer[i:i + 1], self.interval


class DripHeaderLines:
    """A status line, then one header line every `interval` seconds, never
    the blank line that would end them."""

    def __init__(self, interval):
        self.interval = interval

    def pieces(self, req):
        yield b"HTTP/1.1 200 OK\r\n", self.interval
        n = 0
        while True:
            n += 1
            yield f"X-Pad-{n}: x\r\n".encode(), self.interval


class StreamedBody:
    """A 200 answer announcing `size` bytes of body and sending them as fast
    as the client takes them, for as long as it stays."""

    def __init__(self, size, piece=1 << 20):
        self.size = size
        self.piece = piece

    def pieces(self, req):
        yield (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {self.size}\r\n"
               "Connection: close\r\n\r\n").encode(), 0.0
        filler = b"x" * self.piece
        sent = 0
        while sent < self.size:
            n = min(self.piece, self.size - sent)
            yield filler[:n], 0.0
            sent += n


class Silent:
    """Reads the request and never answers."""

    def pieces(self, req):
        return iter(())


class RawCloud(CloudLog):
    def __init__(self, provider_url="", tls_ca=None, host="127.0.0.1"):
        if tls_ca is not None:
            raise ValueError("the raw cloud speaks plain HTTP only")
        super().__init__(provider_url)
        self._host = host
        self._scripts = {}
        self._stop = threading.Event()

    def _usual(self, req):
        if req.path == "/session":
            return Normal(200, self._session_body())
        if req.path == "/heartbeat":
            return Normal(200, self._heartbeat_body(req))
        return Normal(404, {"detail": "no such path"})

    def script(self, path, *behaviours):
        """Behaviours for the next requests to `path`, in order; None takes
        the usual answer."""
        with self._lock:
            self._scripts.setdefault(path, []).extend(behaviours)

    def _behaviour_for(self, req):
        with self._lock:
            self._record(req)
            queue = self._scripts.get(req.path)
            behaviour = queue.pop(0) if queue else None
        return behaviour or self._usual(req)

    # -- serving ------------------------------------------------------------
    def start(self):
        family = socket.AF_INET6 if ":" in self._host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((self._host, 0))
        self._sock.listen(16)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    @property
    def url(self):
        port = self._sock.getsockname()[1]
        host = f"[{self._host}]" if ":" in self._host else self._host
        return f"http://{host}:{port}"

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def _accept_loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.05)
            if ready:
                conn, _ = self._sock.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _recv(self, conn, wait_s):
        """What the client sent within wait_s (b"" when nothing), or None once
        it closed or the cloud stops."""
        ready, _, _ = select.select([conn], [], [], wait_s)
        if self._stop.is_set():
            return None
        if not ready:
            return b""
        try:
            return conn.recv(65536) or None
        except OSError:
            return None

    def _still_there(self, conn, wait_s):
        """Waits wait_s; False once the client closed (or the cloud stops)."""
        deadline = time.monotonic() + wait_s
        while True:
            if self._recv(conn, max(0.0, min(deadline - time.monotonic(), 0.05))) is None:
                return False
            if time.monotonic() >= deadline:
                return True

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < content_length(data):
            chunk = self._recv(conn, 0.05)
            if chunk is None:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        path = head.split(b" ")[1].decode("latin-1")
        return Request(path, {}, body[:content_length(data)], time.monotonic())

    def _serve(self, conn):
        with conn:
            req = self._read_request(conn)
            if req is None:
                return
            behaviour = self._behaviour_for(req)
            for piece, pause in behaviour.pieces(req):
                try:
                    conn.sendall(piece)
                except OSError:
                    return
                if not self._still_there(conn, pause):
                    return
            if not isinstance(behaviour, Normal):
                # Nothing more to send: hold the connection until the client leaves.
                while self._still_there(conn, 0.05):
                    pass


def content_length(data):
    """The Content-Length of the request head in `data` (0 when none)."""
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1")
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return int(value.strip())
    return 0
