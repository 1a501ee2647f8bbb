#!/usr/bin/python3
"""Runs the real backend's transcription mode (or, with --mode translate, its
translation mode, each caption message then also carrying a translated
token) on a long WAV file (10 minutes by
default, streamed in real time) against the fake cloud and provider of the
e2e suite, the provider answering with a caption message every second, and
prints:

  cpu_s_per_audio_s  CPU seconds (user + system) of the backend per second of audio
  peak_rss_mib       peak resident memory of the backend
  first_audio_ms     time from the process start to the provider's first audio byte

Usage: bench/transcribe_file_bench.py --backend build-13e/backend/tirsano_backend [--minutes 10] [--save]
       [--mode transcribe|translate]
Not a timed test: run it by hand."""
import argparse
import asyncio
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from fake_provider import token  # noqa: E402
from transcribe_rig import Rig, write_wav  # noqa: E402


def long_pcm(minutes, rate=16000):
    """A varying, non-silent signal built from one second of noise-like
    samples, so the file is cheap to make."""
    import array
    import random
    rnd = random.Random(7)
    second = array.array("h", (rnd.randint(-6000, 6000) for _ in range(rate))).tobytes()
    return second * (60 * minutes)


TRANSLATING = False


async def captions(conn):
    await conn.start_request()
    n = 0
    while not conn.done.is_set():
        try:
            await conn.audio_ms(1000 * (n + 1), timeout=5)
        except Exception:
            if conn.done.is_set():
                return
            continue
        start = 1000 * n
        tokens = [token(f" word{n}", start, start + 400, speaker="1")]
        if TRANSLATING:
            tokens.append(token(f" wort{n}", start, start + 400, speaker="1", language="de",
                                translation_status="translation"))
        tokens.append(token(" next", start + 400, start + 800, final=False, speaker="1"))
        await conn.send({"tokens": tokens})
        n += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", default=os.environ.get("TIRSANO_BACKEND_BIN", ""))
    ap.add_argument("--minutes", type=int, default=10)
    ap.add_argument("--save", action="store_true", help="also save the session (transcript and WAV)")
    ap.add_argument("--mode", choices=["transcribe", "translate"], default="transcribe")
    opts = ap.parse_args()
    global TRANSLATING
    TRANSLATING = opts.mode == "translate"
    if not opts.backend:
        sys.exit("give --backend or TIRSANO_BACKEND_BIN")
    import backend_proc
    backend_proc.BACKEND_BIN = os.path.abspath(opts.backend)

    folder = tempfile.mkdtemp(prefix="tirsano-bench-")
    pcm = long_pcm(opts.minutes)
    wav = write_wav(os.path.join(folder, "long.wav"), pcm)
    audio_s = len(pcm) / 32000

    rig = Rig(scripts=[captions], mode=opts.mode)
    try:
        args = ["--input-source", "file", "--file-path", wav]
        if TRANSLATING:
            args += ["--enable-translation", "--translation-target-language", "de"]
        if opts.save:
            args += ["--save-transcription", "--record-audio", "--audio-save-format", "wav"]
        # Heartbeats at their usual pace.
        started = time.monotonic()
        b = rig.start(args, TIRSANO_HEARTBEAT_INTERVAL_S="60")
        conn = rig.provider.wait_connections(1, timeout=30)
        while not conn.binaries():
            time.sleep(0.001)
        first_audio_ms = (conn.frames[[k for _, k, _ in conn.frames].index("binary")][0] - started) * 1000
        deadline = time.monotonic() + audio_s * 1.5 + 60
        while conn.audio_len < len(pcm):
            if time.monotonic() > deadline or b.proc.poll() is not None:
                raise SystemExit(f"the file was not sent; stderr: {b.stderr_lines[-5:]}")
            time.sleep(0.5)
        b.send("__STOP__")
        _, status, usage = os.wait4(b.proc.pid, 0)
        b.proc.returncode = os.waitstatus_to_exitcode(status)
        cpu = usage.ru_utime + usage.ru_stime
        received = conn.audio_len / 32000
        print(f"audio_s={audio_s:.1f} received_s={received:.1f} exit={b.proc.returncode}")
        print(f"cpu_s={cpu:.2f} cpu_s_per_audio_s={cpu / audio_s:.5f} cpu_s_per_audio_hour={cpu / audio_s * 3600:.1f}")
        print(f"peak_rss_mib={usage.ru_maxrss / 1024:.1f}")
        print(f"first_audio_ms={first_audio_ms:.1f}")
        print(f"captions={len(rig.deltas())}")
    finally:
        rig.close()
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
