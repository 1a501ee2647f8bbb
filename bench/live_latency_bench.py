#!/usr/bin/python3
"""How late live audio and its captions come, for one or more engine builds
side by side, interleaved, each round in a new order: a private PulseAudio
server whose microphone sink is fed by this script (silence, and a burst of
tone at known moments), the fake cloud and provider of the e2e suite, and
the engine with --input-source microphone.

Per run:
  first audio byte   from the engine's start to the provider's first byte
  audio delay        from a burst's write into the sound server to the
                     provider's receipt of the chunk that ends after it,
                     less the chunk's own length after the burst's start:
                     what capture, the store and the send add (the sound
                     server's own buffer is the same for every build)
  caption delay      from the provider's caption to the engine's line of it

Printed: medians per run, then per build the median of the runs' medians
with their spread.

Usage: bench/live_latency_bench.py --backend A [--backend B ...]
         [--seconds 20] [--rounds 3] [--cpus 2,3]
Not a timed test: run it by hand."""
import argparse
import array
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import backend_proc  # noqa: E402
from backend_proc import LiveBackend  # noqa: E402
from fake_provider import token  # noqa: E402
from live_capture_bench import each_audio_second  # noqa: E402
from pulse_server import PulseServer, end_process  # noqa: E402
from transcribe_rig import Rig  # noqa: E402

RATE = 44100
CHANNELS = 2
BLOCK_FRAMES = 441  # 10 ms written at a time
BURST_EVERY_S = 0.5
BURST_BLOCKS = 5
THRESHOLD = 8000
SINK = ("latency_mic", "Microphone", RATE)


class MarkerPlayer:
    """Writes silence into the sink at real time's pace, and a burst of tone
    every BURST_EVERY_S, noting when each burst was written."""

    def __init__(self, pulse):
        self.proc = subprocess.Popen(["pacat", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
                                      "--latency-msec=20", "-d", SINK[0]],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=pulse.client_env())
        self.bursts = []  # monotonic time each burst's first block was written
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        silence = bytes(BLOCK_FRAMES * CHANNELS * 2)
        tone = array.array("h", [20000 if (i // 20) % 2 else -20000 for i in range(BLOCK_FRAMES)
                                 for _ in range(CHANNELS)]).tobytes()
        per_burst = int(BURST_EVERY_S * RATE / BLOCK_FRAMES)
        start = time.monotonic()
        n = 0
        while not self.stop.is_set():
            at = start + n * BLOCK_FRAMES / RATE
            wait = at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            in_burst = n % per_burst < BURST_BLOCKS
            if n % per_burst == 0:
                self.bursts.append(time.monotonic())
            try:
                self.proc.stdin.write(tone if in_burst else silence)
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            n += 1

    def close(self):
        self.stop.set()
        self.thread.join(5)
        end_process(self.proc)


def onsets(frames, bytes_per_frame=CHANNELS * 2):
    """(arrival time, frames of the chunk from the onset to its end) of each
    chunk in which a burst starts."""
    out, was_loud = [], False
    for at, kind, payload in frames:
        if kind != "binary":
            continue
        samples = array.array("h", payload)
        onset = None
        for i in range(0, len(samples), CHANNELS):
            loud = abs(samples[i]) >= THRESHOLD
            if loud and not was_loud and onset is None:
                onset = i // CHANNELS
            was_loud = loud
        if onset is not None:
            out.append((at, len(payload) // bytes_per_frame - onset))
    return out


def audio_span(conn):
    times = [at for at, kind, _ in list(conn.frames) if kind == "binary"]
    return times[-1] - times[0] if times else 0


def audio_delays(bursts, arrivals):
    """Each burst matched with the first onset that arrived after it."""
    delays, j = [], 0
    for written in bursts:
        while j < len(arrivals) and arrivals[j][0] < written:
            j += 1
        if j == len(arrivals):
            break
        at, after_onset = arrivals[j]
        delay = at - written - after_onset / RATE
        if delay < BURST_EVERY_S:
            delays.append(delay * 1000)
        j += 1
    return delays


class Captions:
    """One caption a second of audio; notes when each was sent."""

    def __init__(self):
        self.sent = {}

    async def __call__(self, conn):
        def message_for(n):
            word = f"mark{conn.index}x{n}"
            self.sent[word] = time.monotonic()
            return {"tokens": [token(f" {word}", 1000 * n, 1000 * n + 400, speaker="1")]}
        await each_audio_second(conn, message_for)


def run_engine(rig, home, pulse, captions, seconds, cpus):
    count = len(rig.provider.connections) + 1
    env = rig.env(TIRSANO_HEARTBEAT_INTERVAL_S="60", **pulse.env())
    player = MarkerPlayer(pulse)
    started = time.monotonic()
    b = LiveBackend(home, ["transcribe", "--input-source", "microphone"], env, launcher=["taskset", "-c", cpus])
    rig.backend = b
    try:
        conn = rig.provider.wait_connections(count, timeout=30)
        deadline = time.monotonic() + seconds + 10
        while time.monotonic() < deadline and audio_span(conn) < seconds:
            time.sleep(0.2)
        b.send("__STOP__")
        if b.wait_exit(60) != 0:
            raise RuntimeError("the engine did not end well")
    finally:
        b.kill()
        player.close()
        shutil.rmtree(os.path.join(home.appdata, "tirsano"), ignore_errors=True)
    frames = list(conn.frames)
    first = next(at for at, kind, _ in frames if kind == "binary")
    delays = audio_delays([w for w in player.bursts if w > first], onsets(frames))
    lines = list(zip(b.line_times, b.lines))
    caption = []
    for word, sent in captions.sent.items():
        if not word.startswith(f"mark{conn.index}x"):
            continue
        seen = next((at for at, line in lines if word in line), None)
        if seen is not None:
            caption.append((seen - sent) * 1000)
    conn.frames.clear()
    return {"first_byte_ms": (first - started) * 1000, "audio_ms": delays, "caption_ms": caption}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", action="append", required=True, help="an engine build (give several to compare)")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="0,1")
    opts = ap.parse_args()
    backends = [os.path.abspath(b) for b in opts.backend]
    homes = {}
    for backend in backends:
        backend_proc.BACKEND_BIN = backend  # each build runs from a home of its own
        homes[backend] = backend_proc.BackendHome()
    pulse = PulseServer((SINK,))
    rig = None
    results = {b: [] for b in backends}
    try:
        pulse.pactl("set-default-source", SINK[0] + ".monitor")
        captions = Captions()
        rig = Rig(provider_default=captions)
        for r in range(opts.rounds):
            order = backends[r % len(backends):] + backends[:r % len(backends)]
            for backend in order:
                f = run_engine(rig, homes[backend], pulse, captions, opts.seconds, opts.cpus)
                results[backend].append(f)
                print(f"round {r + 1} {backend}: first byte {f['first_byte_ms']:.0f} ms, audio delay median "
                      f"{statistics.median(f['audio_ms']):.1f} ms ({len(f['audio_ms'])} bursts), caption delay "
                      f"median {statistics.median(f['caption_ms']):.1f} ms ({len(f['caption_ms'])})", flush=True)
    finally:
        if rig is not None:
            rig.close()
        for home in homes.values():
            home.cleanup()
        pulse.stop()
    print(f"\n{'build':50} {'first byte ms':>20} {'audio delay ms':>20} {'caption delay ms':>20}")
    for backend, runs in results.items():
        cols = []
        for values in ([f["first_byte_ms"] for f in runs], [statistics.median(f["audio_ms"]) for f in runs],
                       [statistics.median(f["caption_ms"]) for f in runs]):
            cols.append(f"{statistics.median(values):7.1f} ({min(values):.0f}-{max(values):.0f})")
        print(f"{backend[-50:]:50} {cols[0]:>20} {cols[1]:>20} {cols[2]:>20}")


if __name__ == "__main__":
    main()
