"""A speech provider that speaks raw bytes on loopback: it does the WebSocket
opening by hand and then misbehaves at the transport level as its script
says (a close frame with TCP kept open, a peer that stops reading, huge
messages that compress to almost nothing, extension answers outside the
rules). One thread per connection runs that connection's script, a function
taking a RawConn; connections past the scripts get `well_behaved`."""
import base64
import hashlib
import json
import select
import socket
import struct
import threading
import time
import zlib

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10
# What a server that takes the client's permessage-deflate offer answers.
DEFLATE_ANSWER = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"


def deflate_message(data):
    """One message's payload compressed without context takeover."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4] if out.endswith(b"\x00\x00\xff\xff") else out


def frame(opcode, payload, rsv1=False):
    head = bytes([0x80 | (0x40 if rsv1 else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def unmask(data, key):
    n = len(data)
    mask = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(mask, "little")).to_bytes(n, "little")


class ClientGone(Exception):
    pass


class RawConn:
    def __init__(self, index, sock, deadline):
        self.index = index
        self.sock = sock
        self.deadline = deadline
        self.opened_at = time.monotonic()
        self.request = b""
        self.misbehaved_at = None  # when the script did what the client must cope with
        self.audio_len = 0
        self.texts = []
        self.client_close_code = None
        self.tcp_ended_at = None
        self.tcp_reset = False  # the client ended TCP with a reset, not a FIN
        self._buf = b""

    # --- opening -----------------------------------------------------------
    def handshake(self, extensions=None):
        """Reads the opening request and switches protocols. `extensions` is
        the Sec-WebSocket-Extensions answer (None: take deflate when offered)."""
        while b"\r\n\r\n" not in self._buf:
            self._recv_some()
        head, self._buf = self._buf.split(b"\r\n\r\n", 1)
        self.request = head
        headers = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
        if extensions is None and "permessage-deflate" in headers.get("sec-websocket-extensions", ""):
            extensions = DEFLATE_ANSWER
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n")
        if extensions:
            answer += f"Sec-WebSocket-Extensions: {extensions}\r\n"
        self.send_raw((answer + "\r\n").encode())

    def mark(self):
        self.misbehaved_at = time.monotonic()

    def seconds_to_tcp_end(self):
        """From the mark to the client's end of TCP; none when it never came."""
        if self.misbehaved_at is None or self.tcp_ended_at is None:
            return None
        return self.tcp_ended_at - self.misbehaved_at

    # --- reading -----------------------------------------------------------
    def _recv_some(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise ClientGone("provider deadline")
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            raise ClientGone("provider deadline")
        try:
            data = self.sock.recv(1 << 16)
        except ConnectionResetError:
            self.tcp_reset = True
            data = b""
        except OSError:
            data = b""
        if not data:
            self.tcp_ended_at = time.monotonic()
            raise ClientGone("client ended TCP")
        self._buf += data

    def _take(self, n):
        while len(self._buf) < n:
            self._recv_some()
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def read_message(self):
        """(opcode, payload) of the next whole message or control frame."""
        parts, first_op, compressed = [], None, False
        while True:
            b0, b1 = self._take(2)
            op, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            key = self._take(4) if b1 & 0x80 else b"\0\0\0\0"
            data = unmask(self._take(n), key)
            if op >= 8:
                return op, data
            if first_op is None:
                first_op, compressed = op, bool(b0 & 0x40)
            parts.append(data)
            if b0 & 0x80:
                payload = b"".join(parts)
                if compressed:
                    payload = zlib.decompressobj(-15).decompress(payload + b"\x00\x00\xff\xff")
                return first_op, payload

    def start_request(self):
        """The client's first text message, parsed."""
        while True:
            op, data = self.read_message()
            if op == TEXT:
                self.texts.append(data.decode())
                return json.loads(data)
            if op == CLOSE:
                raise ClientGone("closed before the start request")

    def drain(self):
        """Records audio until the client closes; answers its close."""
        while True:
            op, data = self.read_message()
            if op == BINARY:
                self.audio_len += len(data)
            elif op == TEXT:
                self.texts.append(data.decode())
            elif op == PING:
                self.send_raw(frame(PONG, data))
            elif op == CLOSE:
                self.client_close_code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005
                self.send_raw(frame(CLOSE, data[:2]))
                return

    def hold(self):
        """Sends and reads nothing more; waits for the client to end TCP (a
        reset or FIN shows even with unread bytes queued)."""
        self.tcp_ended(self.deadline - time.monotonic())

    def tcp_ended(self, timeout_s):
        """Whether the client ends TCP within `timeout_s` (a reset or FIN
        shows even with unread bytes queued); marks when it was seen."""
        poller = select.poll()
        poller.register(self.sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        if timeout_s > 0 and poller.poll(timeout_s * 1000):
            self.tcp_ended_at = time.monotonic()
            return True
        return False

    def wait_quietly(self):
        """Reads and drops what comes, answers nothing, until the client ends TCP."""
        try:
            while True:
                self._buf = b""
                self._recv_some()
        except ClientGone:
            pass

    # --- writing -----------------------------------------------------------
    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ClientGone(str(e))

    def send_json(self, obj, compress=False):
        data = json.dumps(obj).encode()
        if compress:
            self.send_raw(frame(TEXT, deflate_message(data), rsv1=True))
        else:
            self.send_raw(frame(TEXT, data))

    def send_close(self, code, reason=b""):
        self.send_raw(frame(CLOSE, struct.pack("!H", code) + reason))


def well_behaved(conn):
    """Takes the start request, answers with one final word, records audio."""
    conn.handshake()
    conn.start_request()
    conn.send_json({"tokens": [{"text": "Hello", "start_ms": 0, "end_ms": 300, "is_final": True,
                                "confidence": 0.9, "language": "en"}]})
    conn.drain()


class RawProvider:
    """start() listens on 127.0.0.1; `small_receive_buffer` makes a script
    that stops reading fill the client's socket buffers fast."""

    def __init__(self, scripts=(), small_receive_buffer=False, lifetime_s=60):
        self.scripts = list(scripts)
        self.connections = []
        self.errors = []
        self._lifetime = lifetime_s
        self._cond = threading.Condition()
        self._threads = []
        self._small = small_receive_buffer
        self._stopped = threading.Event()

    def start(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self._small:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()
        return self

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/transcribe-websocket"

    def _accept(self):
        while not self._stopped.is_set():
            try:
                sock, _ = self._sock.accept()
            except OSError:
                return
            with self._cond:
                conn = RawConn(len(self.connections), sock, time.monotonic() + self._lifetime)
                self.connections.append(conn)
                self._cond.notify_all()
            script = self.scripts[conn.index] if conn.index < len(self.scripts) else well_behaved
            t = threading.Thread(target=self._serve, args=(conn, script), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn, script):
        try:
            script(conn)
        except ClientGone:
            pass
        except Exception as e:  # a failing script is a failing test
            self.errors.append(f"connection {conn.index}: {type(e).__name__}: {e}")
        finally:
            conn.sock.close()

    def wait_connections(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def stop(self):
        self._stopped.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        for conn in list(self.connections):
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
