#!/usr/bin/python3
"""Runs the real backend on a WAV file streamed in real time (16 kHz mono)
against the fake cloud and provider of the e2e suite, the provider answering
with a caption message every second (with --mode translate the translation
mode, each message then also carrying a translated token), and prints for
each run:

  cpu_s_per_audio_s  CPU seconds (user + system) per second of audio
  drift_pct          how much slower than real time the audio arrived
  first_audio_ms     time from the process start to the provider's first audio byte
  vmhwm_1min_mib     peak resident memory (VmHWM from /proc) after one minute of audio
  vmhwm_end_mib      peak resident memory when all the audio was sent
  vmhwm_exit_mib     the last peak seen before the process ended (saving included)

With --other-backend NAME=PATH (once per build) each repetition also runs
other builds of the engine just before this one. With --compare each repetition also
runs, on the same provider, the floor of the job (bench's ws_floor: one
thread, absolute deadlines, Beast without compression, a progress line per
100 ms) and a plain Python client (ws_python_client.py), and the medians and
the engine's ratios to both are printed at the end.

Usage: bench/transcribe_file_bench.py --backend build/backend/tirsano_backend
         [--minutes 0.5] [--save] [--mode transcribe|translate] [--compare] [--repeat 3]
         [--other-backend base=/elsewhere/tirsano_backend]
Not a timed test: run it by hand."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from backend_proc import vmhwm_kib  # noqa: E402
from fake_provider import token  # noqa: E402
from transcribe_rig import Rig, write_wav  # noqa: E402

RATE = 16000
BYTES_PER_S = RATE * 2


def long_pcm(seconds, rate=RATE):
    """A varying, non-silent signal built from one second of noise-like
    samples, so the file is cheap to make."""
    import array
    import random
    rnd = random.Random(7)
    second = array.array("h", (rnd.randint(-6000, 6000) for _ in range(rate))).tobytes()
    whole = int(seconds)
    return second * whole + second[:int((seconds - whole) * rate) * 2]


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


class MemoryWatch(threading.Thread):
    """Reads the process's VmHWM every 0.1 s while it runs: after one minute
    of audio, and the last value before it ends."""

    def __init__(self, pid, first_audio_at):
        super().__init__(daemon=True)
        self.pid = pid
        self.first_audio_at = first_audio_at
        self.at_1min = None
        self.last = None
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.1):
            value = vmhwm_kib(self.pid)
            if value is None:
                return
            self.last = value
            start = self.first_audio_at()
            if self.at_1min is None and start is not None and time.monotonic() - start >= 60:
                self.at_1min = value


def audio_frames(conn):
    return [(t, p) for t, k, p in list(conn.frames) if k == "binary"]


def measure(proc, conn_of, pcm, started, on_all_sent=None):
    """Waits until the provider has all of `pcm`, then (after on_all_sent)
    until the process ends; returns its figures."""
    audio_s = len(pcm) / BYTES_PER_S
    conn = conn_of()
    first = lambda: (audio_frames(conn)[:1] or [(None, None)])[0][0]
    watch = MemoryWatch(proc.pid, first)
    watch.start()
    deadline = time.monotonic() + audio_s * 1.5 + 60
    while conn.audio_len < len(pcm):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise SystemExit(f"the file was not sent ({conn.audio_len} of {len(pcm)} bytes)")
        time.sleep(0.2)
    at_end = vmhwm_kib(proc.pid)
    if on_all_sent:
        on_all_sent()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    watch.stop.set()
    watch.join()
    frames = audio_frames(conn)
    span = frames[-1][0] - frames[0][0]
    sent_span = (len(pcm) - len(frames[-1][1])) / BYTES_PER_S
    cpu = usage.ru_utime + usage.ru_stime
    mib = lambda kib: None if kib is None else kib / 1024
    return {"cpu_s": cpu, "cpu_s_per_audio_s": cpu / audio_s, "drift_pct": 100 * (span / sent_span - 1),
            "first_audio_ms": (frames[0][0] - started) * 1000, "vmhwm_1min_mib": mib(watch.at_1min),
            "vmhwm_end_mib": mib(at_end), "vmhwm_exit_mib": mib(watch.last), "exit": proc.returncode}


def run_engine(rig, mode, wav, pcm, save, home=None):
    args = ["--input-source", "file", "--file-path", wav]
    if TRANSLATING:
        args += ["--enable-translation", "--translation-target-language", "de"]
    if save:
        args += ["--save-transcription", "--record-audio", "--audio-save-format", "wav"]
    count = len(rig.provider.connections)
    started = time.monotonic()
    # Heartbeats at their usual pace.
    b = (home or rig.home).start([mode, *args], **rig.env(TIRSANO_HEARTBEAT_INTERVAL_S="60"))
    rig.backend = b
    figures = measure(b.proc, lambda: rig.provider.wait_connections(count + 1, timeout=30), pcm, started,
                      on_all_sent=lambda: b.send("__STOP__"))
    figures["captions"] = len(rig.deltas())
    return figures


def run_reference(rig, command, pcm):
    count = len(rig.provider.connections)
    started = time.monotonic()
    # Its standard output is read line by line, as the engine's is.
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, b"")), daemon=True)
    reader.start()
    figures = measure(proc, lambda: rig.provider.wait_connections(count + 1, timeout=30), pcm, started)
    reader.join(5)
    figures["progress_lines"] = len(lines)
    return figures


def show(name, f):
    fmt = lambda v, spec: "-" if v is None else format(v, spec)
    print(f"{name:8} cpu_s={f['cpu_s']:.3f} cpu_s_per_audio_s={f['cpu_s_per_audio_s']:.5f} "
          f"drift_pct={f['drift_pct']:+.2f} first_audio_ms={f['first_audio_ms']:.1f} "
          f"vmhwm_1min_mib={fmt(f['vmhwm_1min_mib'], '.1f')} vmhwm_end_mib={fmt(f['vmhwm_end_mib'], '.1f')} "
          f"vmhwm_exit_mib={fmt(f['vmhwm_exit_mib'], '.1f')} exit={f['exit']}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", default=os.environ.get("TIRSANO_BACKEND_BIN", ""))
    ap.add_argument("--mode", choices=["transcribe", "translate"], default="transcribe")
    ap.add_argument("--minutes", type=float, default=0.5)
    ap.add_argument("--save", action="store_true", help="record the audio as WAV and save the session")
    ap.add_argument("--compare", action="store_true", help="also run the floor program and the Python client")
    ap.add_argument("--floor", default="", help="the ws_floor program (default: bench/ws_floor of the build)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--other-backend", action="append", default=[],
                    help="NAME=PATH: another build of the engine, run side by side")
    opts = ap.parse_args()
    global TRANSLATING
    TRANSLATING = opts.mode == "translate"
    if not opts.backend:
        sys.exit("give --backend or TIRSANO_BACKEND_BIN")
    import backend_proc
    backend_proc.BACKEND_BIN = os.path.abspath(opts.backend)
    floor = opts.floor or os.path.join(os.path.dirname(os.path.dirname(backend_proc.BACKEND_BIN)), "bench", "ws_floor")

    folder = tempfile.mkdtemp(prefix="tirsano-bench-")
    pcm = long_pcm(opts.minutes * 60)
    wav = write_wav(os.path.join(folder, "long.wav"), pcm)
    print(f"mode={opts.mode} audio_s={len(pcm) / BYTES_PER_S:.1f} save={opts.save} "
          f"load_before={os.getloadavg()[0]:.2f}", flush=True)

    rig = Rig(provider_default=captions, mode=opts.mode)
    results = {"floor": [], "python": [], "engine": []}
    others = {}  # name: the home holding that build
    for other in opts.other_backend:
        name, path = other.split("=", 1)
        backend_proc.BACKEND_BIN = os.path.abspath(path)
        others[name] = backend_proc.BackendHome()
        results[name] = []
    try:
        for _ in range(opts.repeat):
            if opts.compare:
                results["floor"].append(run_reference(rig, [floor, rig.provider.url, wav], pcm))
                show("floor", results["floor"][-1])
                client = os.path.join(HERE, "ws_python_client.py")
                results["python"].append(run_reference(rig, ["/usr/bin/python3", client, rig.provider.url, wav], pcm))
                show("python", results["python"][-1])
            for name, home in others.items():
                results[name].append(run_engine(rig, opts.mode, wav, pcm, opts.save, home=home))
                show(name, results[name][-1])
            results["engine"].append(run_engine(rig, opts.mode, wav, pcm, opts.save))
            show("engine", results["engine"][-1])
            print(f"captions={results['engine'][-1]['captions']} load={os.getloadavg()[0]:.2f}", flush=True)
    finally:
        rig.close()
        for home in others.values():
            home.cleanup()
        subprocess.run(["rm", "-rf", folder])

    median = lambda name, key: statistics.median(r[key] for r in results[name])
    if opts.compare:
        print(f"medians of {opts.repeat} run(s):")
        for name in results:
            print(f"  {name:7} cpu_s_per_audio_s={median(name, 'cpu_s_per_audio_s'):.5f} "
                  f"drift_pct={median(name, 'drift_pct'):+.2f} first_audio_ms={median(name, 'first_audio_ms'):.1f}")
        floor = median("floor", "cpu_s_per_audio_s")
        for name in [*others, "engine"]:
            engine = median(name, "cpu_s_per_audio_s")
            print(f"{name}/floor={engine / floor:.2f} {name}/python={engine / median('python', 'cpu_s_per_audio_s'):.2f}")


if __name__ == "__main__":
    main()
