"""A scriptable fake speech provider: a real WebSocket server (python3-websockets,
permessage-deflate) on loopback. Each connection runs the script given for
its number (a coroutine taking a ProviderConn), while every frame it receives
is recorded with its arrival time."""
import asyncio
import http
import json
import threading
import time

import websockets


class ProviderConn:
    def __init__(self, index, ws, loop):
        self.index = index
        self.opened_at = time.monotonic()
        self.ws = ws
        self.loop = loop
        self.path = ws.path
        self.headers = {k.lower(): v for k, v in ws.request_headers.raw_items()}
        self.extensions = [e.name for e in ws.extensions]
        self.frames = []  # (monotonic time, "text" | "binary", payload)
        self.audio_len = 0
        self.closed_by_client = None
        self._changed = asyncio.Condition()
        # The same news for the test's own thread.
        self._arrived = threading.Condition()
        self.done = threading.Event()

    # --- what the test thread reads -------------------------------------
    def texts(self):
        return [p for _, kind, p in list(self.frames) if kind == "text"]

    def binaries(self):
        return [p for _, kind, p in list(self.frames) if kind == "binary"]

    def audio(self):
        return b"".join(self.binaries())

    def wait_texts(self, count=1, timeout=20):
        """The text frames once `count` of them have arrived; fails if the
        connection ends with fewer."""
        with self._arrived:
            self._arrived.wait_for(lambda: len(self.texts()) >= count or self.done.is_set(), timeout)
        texts = self.texts()
        if len(texts) < count:
            raise AssertionError(f"connection {self.index}: {len(texts)} of {count} text frames")
        return texts

    def wait_done(self, timeout=20):
        """Until every frame the client sent has been recorded."""
        if not self.done.wait(timeout):
            raise AssertionError(f"connection {self.index} still open after {timeout} s")

    # --- what scripts await ---------------------------------------------
    async def _wait(self, predicate, timeout):
        async with self._changed:
            await asyncio.wait_for(self._changed.wait_for(predicate), timeout)

    async def start_request(self, timeout=15):
        await self._wait(lambda: any(k == "text" for _, k, _ in self.frames) or self.done.is_set(), timeout)
        texts = self.texts()
        if not texts:
            raise AssertionError(f"connection {self.index} closed before its start request")
        return json.loads(texts[0])

    async def audio_bytes(self, count, timeout=30):
        await self._wait(lambda: self.audio_len >= count or self.done.is_set(), timeout)
        if self.audio_len < count:
            raise AssertionError(f"connection {self.index} closed after {self.audio_len} audio bytes")

    async def audio_ms(self, ms, bytes_per_ms=32, timeout=30):
        await self.audio_bytes(int(ms * bytes_per_ms), timeout)

    async def send(self, obj):
        await self.ws.send(obj if isinstance(obj, (str, bytes)) else json.dumps(obj))

    async def close(self, code=1000, reason=""):
        await self.ws.close(code, reason)

    async def wait_client_close(self, timeout=60):
        await self._wait(lambda: self.done.is_set(), timeout)

    async def _record(self):
        try:
            async for message in self.ws:
                kind = "text" if isinstance(message, str) else "binary"
                self.frames.append((time.monotonic(), kind, message))
                if kind == "binary":
                    self.audio_len += len(message)
                async with self._changed:
                    self._changed.notify_all()
                with self._arrived:
                    self._arrived.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed_by_client = (self.ws.close_code, self.ws.close_reason)
            self.done.set()
            async with self._changed:
                self._changed.notify_all()
            with self._arrived:
                self._arrived.notify_all()


async def keep_open(conn):
    """The default script: answer nothing, stay open until the client ends."""
    await conn.wait_client_close(timeout=3600)


class FakeProvider:
    def __init__(self, scripts=(), default=keep_open, refuse=(), ssl_context=None, host="127.0.0.1",
                 max_size=2 ** 20):
        self.scripts = list(scripts)
        self.default = default
        self.refuse = list(refuse)  # statuses for the first opening handshakes
        self.connections = []
        self.attempts = 0
        self.errors = []
        self._ssl = ssl_context
        self._host = host
        self._max_size = max_size  # of one received message
        self._ready = threading.Event()
        self._cond = threading.Condition()

    async def _process_request(self, path, headers):
        self.attempts += 1
        if self.refuse:
            status = self.refuse.pop(0)
            if status:
                return http.HTTPStatus(status), [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def _handler(self, ws, path=None):
        conn = ProviderConn(len(self.connections), ws, self._loop)
        with self._cond:
            self.connections.append(conn)
            self._cond.notify_all()
        recorder = asyncio.ensure_future(conn._record())
        script = self.scripts[conn.index] if conn.index < len(self.scripts) else self.default
        try:
            await script(conn)
        except Exception as e:  # a failing script is a failing test
            self.errors.append(f"connection {conn.index}: {type(e).__name__}: {e}")
        await recorder

    def _run(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)

        async def main():
            self._server = await websockets.serve(
                self._handler, self._host, 0, compression="deflate", ssl=self._ssl,
                process_request=self._process_request, max_size=self._max_size, ping_interval=None)
            self.port = self._server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._server.wait_closed()

        self._loop.run_until_complete(main())

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        # Bounded, but generous: a run that pins itself to two cores shared
        # with a build can take seconds before the loop gets to listen.
        if not self._ready.wait(30):
            raise RuntimeError("provider did not start")
        return self

    @property
    def url(self):
        scheme = "wss" if self._ssl else "ws"
        host = f"[{self._host}]" if ":" in self._host else self._host
        return f"{scheme}://{host}:{self.port}/transcribe-websocket"

    def stop(self):
        def close():
            self._server.close()
        self._loop.call_soon_threadsafe(close)
        self._thread.join(10)

    def wait_connections(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.connections)} of {count} provider connections")
                self._cond.wait(left)
            return self.connections[count - 1]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def token(text, start, end, final=True, speaker=None, language="en", **extra):
    t = {"text": text, "start_ms": start, "end_ms": end, "confidence": 0.9, "is_final": final}
    if speaker is not None:
        t["speaker"] = speaker
    if language is not None:
        t["language"] = language
    t.update(extra)
    return t
