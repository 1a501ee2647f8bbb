"""A provider that talks fast: after the start request (and, when asked, once
some audio came) it sends `count` messages of one final word each ("w0",
"w1", ...), at `rate` messages a second or as fast as the socket takes them,
while another thread records the audio and answers pings and the client's
close. Each message's send time is kept, for the caption delay."""
import json
import threading
import time

from raw_provider import BINARY, CLOSE, PING, PONG, TEXT, ClientGone, frame

WORD_MS = 20


def word(i):
    return f"w{i}"


def word_frame(i):
    start = i * WORD_MS
    token = {"text": f" {word(i)}", "start_ms": start, "end_ms": start + WORD_MS, "confidence": 0.9,
             "is_final": True, "language": "en"}
    return frame(TEXT, json.dumps({"tokens": [token]}).encode())


class Flood:
    """A RawProvider script (call it with the connection)."""

    def __init__(self, count, rate=None, after_audio_bytes=0):
        self.count = count
        self.rate = rate  # none: as fast as the socket takes them
        self.after_audio_bytes = after_audio_bytes
        self.sent_at = [None] * count  # monotonic time each message went out
        self.started_at = None
        self.finished = threading.Event()  # every message sent
        self.client_close_code = None
        self._lock = threading.Lock()  # one writer at a time on the socket

    def _send(self, conn, data):
        with self._lock:
            conn.send_raw(data)

    def _record(self, conn):
        try:
            while True:
                op, data = conn.read_message()
                if op == BINARY:
                    conn.audio_len += len(data)
                elif op == PING:
                    self._send(conn, frame(PONG, data))
                elif op == CLOSE:
                    self.client_close_code = int.from_bytes(data[:2], "big") if len(data) >= 2 else 1005
                    self._send(conn, frame(CLOSE, data[:2]))
                    return
        except ClientGone:
            pass

    def __call__(self, conn):
        conn.handshake()
        conn.start_request()
        recorder = threading.Thread(target=self._record, args=(conn,), daemon=True)
        recorder.start()
        while conn.audio_len < self.after_audio_bytes:
            if not recorder.is_alive():
                return
            time.sleep(0.005)
        frames = [word_frame(i) for i in range(self.count)]
        self.started_at = time.monotonic()
        if self.rate:
            for i, data in enumerate(frames):
                delay = self.started_at + i / self.rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                self._send(conn, data)
                self.sent_at[i] = time.monotonic()
        else:
            batch = 64
            for first in range(0, self.count, batch):
                self._send(conn, b"".join(frames[first:first + batch]))
                now = time.monotonic()
                for i in range(first, min(first + batch, self.count)):
                    self.sent_at[i] = now
        self.finished.set()
        recorder.join(conn.deadline - time.monotonic())


def final_word_lines(lines):
    """{message index: position in `lines`} of the caption lines that each
    add one word of a Flood."""
    out = {}
    for at, line in enumerate(lines):
        if not line.startswith('{"schema"'):
            continue
        delta = json.loads(line)
        for added in delta.get("finalized_added", []):
            text = added.get("text", "").strip()
            if text.startswith("w") and text[1:].isdigit():
                out[int(text[1:])] = at
    return out
