#!/usr/bin/python3
"""Live capture's cost against its floor: a private PulseAudio server with a
tone playing into each of its two sinks (the default sink, which the computer
plays, and the one whose monitor is the default microphone), the fake cloud
and provider of the e2e suite (the provider answering with one caption per
second of audio), and, side by side and interleaved, each round in a new
order:

  floor         bench's live_floor: one thread, the sound server's plain main
                loop, one-chunk fragments into one buffer, a Beast write per
                1,024-frame chunk of 44,100 Hz stereo 16-bit
  microphone    tirsano_backend transcribe --input-source microphone
  computer      --input-source computer (the engine and its tap helper)
  combined      --input-source combined
  mic+wav       --input-source microphone --record-audio (WAV)

Each program's processor time (user + system, every thread of every process
of its tree, from /proc/PID/task/*/schedstat; a thread that ends within a
window is not counted) is read over windows of live audio, counted from
the provider's first audio byte. An engine run has two windows: audio
seconds 0 to N, while its store of the last 60 s fills, and N seconds once
it is full (from second 60 on); --first-minute-only leaves the second out.
Printed per window: ms of processor per audio second and context switches
per audio second, then the medians of all rounds with their spread and each
program's ratio to the floor.

Usage: bench/live_capture_bench.py --backend build/backend/tirsano_backend
         [--seconds 30] [--rounds 3] [--cpus 0,1] [--first-minute-only]
         [--only floor,microphone,...] [--threads N]
Not a timed test: run it by hand."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import backend_proc  # noqa: E402
from backend_proc import LiveBackend, children  # noqa: E402
from fake_provider import token  # noqa: E402
from pulse_server import PulseServer, end_process  # noqa: E402
from transcribe_rig import Rig  # noqa: E402

RATE = 44100
CHANNELS = 2
CHUNK_FRAMES = 1024
STORE_S = 60  # what the engine's capture store holds
SINKS = (("bench_speakers", "Speakers", RATE), ("bench_mic", "Microphone", RATE))
ENGINE_ARGS = {
    "microphone": ["--input-source", "microphone"],
    "computer": ["--input-source", "computer"],
    "combined": ["--input-source", "combined"],
    "mic+wav": ["--input-source", "microphone", "--save-transcription", "--record-audio",
                "--audio-save-format", "wav"],
}
PROGRAMS = ["floor", *ENGINE_ARGS]


async def each_audio_second(conn, message_for):
    """Sends message_for(n) once the connection has received n + 1 seconds of
    audio, until it ends."""
    import websockets
    request = await conn.start_request()
    bytes_per_ms = request["sample_rate"] * request["num_channels"] * 2 / 1000
    n = 0
    while not conn.done.is_set():
        try:
            await conn.audio_ms(1000 * (n + 1), bytes_per_ms=bytes_per_ms, timeout=5)
        except Exception:
            if conn.done.is_set():
                return
            continue
        try:
            await conn.send(message_for(n))
        except websockets.ConnectionClosed:
            return
        n += 1


async def captions(conn):
    """One caption message per second of audio the connection received."""
    await each_audio_second(conn, lambda n: {"tokens": [
        token(f" word{n}", 1000 * n, 1000 * n + 400, speaker="1"),
        token(" next", 1000 * n + 400, 1000 * n + 800, final=False, speaker="1")]})


def process_tree(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            todo += children(p)
        except OSError:
            pass
    return found


def comm(path):
    with open(path) as f:
        return f.read().strip()


def run_ns(path):
    """A thread's processor time (user and system) in ns, from its schedstat:
    stat's clock ticks would give a 30 s window a grain of 0.3 ms/s."""
    with open(path) as f:
        return int(f.read().split()[0])


def switches(path):
    total = 0
    with open(path) as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def sample(pid):
    """The processor time and context switches of every thread of the tree
    now, and each thread's time."""
    cpu, ctx, threads = 0, 0, {}
    for p in process_tree(pid):
        try:
            program = comm(f"/proc/{p}/comm")
            for tid in os.listdir(f"/proc/{p}/task"):
                task = f"/proc/{p}/task/{tid}"
                ns = run_ns(f"{task}/schedstat")
                cpu += ns
                threads[(p, int(tid))] = (f"{program}/{comm(task + '/comm')}", ns)
                ctx += switches(f"{task}/status")
        except (OSError, ValueError):
            pass  # ended between the listing and the read
    return {"at": time.monotonic(), "cpu_ns": cpu, "ctx": ctx, "threads": threads}


def figures(before, after):
    span = after["at"] - before["at"]
    busiest = []
    for key, (name, ns) in after["threads"].items():
        used = ns - before["threads"].get(key, (name, 0))[1]
        if used > 0:
            busiest.append((used / 1e6 / span, name))
    busiest.sort(reverse=True)
    return {"ms_per_s": (after["cpu_ns"] - before["cpu_ns"]) / 1e6 / span,
            "ctx_per_s": (after["ctx"] - before["ctx"]) / span, "threads": busiest, "span_s": span}


def audio_start(provider, count, proc, timeout=30):
    """When the first audio byte of connection `count` arrived."""
    conn = provider.wait_connections(count, timeout=timeout)
    deadline = time.monotonic() + timeout
    while conn.audio_len == 0:
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("no audio reached the provider")
        time.sleep(0.01)
    return conn, time.monotonic()


def measure_windows(pid, t0, windows, alive):
    """Samples the tree at each window's start and end (seconds after t0)."""
    def wait_until(at):
        while time.monotonic() < at:
            if not alive():
                raise RuntimeError("the program ended during its run")
            time.sleep(min(0.2, max(0.0, at - time.monotonic())))

    out = []
    for name, start, length in windows:
        wait_until(t0 + start)
        before = sample(pid)
        wait_until(t0 + start + length)
        out.append((name, figures(before, sample(pid))))
    return out


def forget_audio(conn):
    conn.wait_done(30)
    conn.frames.clear()  # a long bench would otherwise hold all its audio


def run_floor(rig, pulse, floor, seconds, cpus):
    count = len(rig.provider.connections) + 1
    proc = subprocess.Popen(["taskset", "-c", cpus, floor, rig.provider.url, str(RATE), str(CHANNELS),
                             str(CHUNK_FRAMES), str(seconds + 5)],
                            stdin=subprocess.DEVNULL, env=pulse.client_env())
    try:
        conn, t0 = audio_start(rig.provider, count, proc)
        out = measure_windows(proc.pid, t0, [("", 0, seconds)], lambda: proc.poll() is None)
        if proc.wait(timeout=30) != 0:
            raise RuntimeError(f"the floor ended with status {proc.returncode}")
    finally:
        end_process(proc)
    forget_audio(conn)
    return out


def run_engine(rig, pulse, tap, args, windows, cpus):
    count = len(rig.provider.connections) + 1
    env = rig.env(TIRSANO_HEARTBEAT_INTERVAL_S="60", TIRSANO_AUDIO_TAP_PATH=tap, **pulse.env())
    b = LiveBackend(rig.home, ["transcribe", *args], env, launcher=["taskset", "-c", cpus])
    rig.backend = b
    try:
        conn, t0 = audio_start(rig.provider, count, b.proc)
        request = conn.texts()[0]
        out = measure_windows(b.proc.pid, t0, windows, lambda: b.proc.poll() is None)
        b.send("__STOP__")
        status = b.wait_exit(60)
        if status != 0:
            raise RuntimeError(f"the engine ended with status {status}")
    except Exception:
        print("\n".join(b.stderr_lines[-20:]), file=sys.stderr)
        raise
    finally:
        b.kill()
        shutil.rmtree(os.path.join(rig.home.appdata, "tirsano"), ignore_errors=True)
    forget_audio(conn)
    if f'"sample_rate": {RATE}' not in request or f'"num_channels": {CHANNELS}' not in request:
        print(f"  (its start request: {request})", flush=True)
    return out


def start_tones(pulse):
    """A tone into each sink for as long as the bench runs."""
    procs = []
    for (sink, _, rate), hz in zip(SINKS, (440, 660)):
        tone = subprocess.Popen(["sox", "-q", "-n", "-t", "raw", "-r", str(rate), "-c", "2", "-b", "16",
                                 "-e", "signed-integer", "-", "synth", "86400", "sine", str(hz), "gain", "-6"],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        player = subprocess.Popen(["pacat", "--raw", "--format=s16le", f"--rate={rate}", "--channels=2",
                                   "--latency-msec=100", "-d", sink],
                                  stdin=tone.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=pulse.client_env())
        tone.stdout.close()
        procs += [tone, player]
    return procs


def show(program, window, f, top):
    label = program if not window else f"{program} ({window})"
    print(f"  {label:28} {f['ms_per_s']:7.2f} ms/s {f['ctx_per_s']:7.1f} switches/s", flush=True)
    for ms, name in f["threads"][:top]:
        print(f"      {ms:6.2f} ms/s  {name}")


def table(results, programs):
    floor = statistics.median(results[("floor", "")]) if results.get(("floor", "")) else None
    print(f"\n{'program':30} {'median ms/s':>11} {'spread':>15} {'x floor':>8}")
    for key, values in results.items():
        program, window = key
        if program not in programs:
            continue
        label = program if not window else f"{program} ({window})"
        median = statistics.median(values)
        ratio = f"{median / floor:8.2f}" if floor else "       -"
        print(f"{label:30} {median:11.2f} {min(values):7.2f}-{max(values):<7.2f} {ratio}")
    for window in {w for _, w in results if w}:
        mic, wav = results.get(("microphone", window)), results.get(("mic+wav", window))
        if mic and wav:
            print(f"the WAV recording adds {statistics.median(wav) - statistics.median(mic):.2f} ms/s ({window})")
    first, full = results.get(("microphone", "first minute")), results.get(("microphone", "store full"))
    if first and full:
        change = 100 * (statistics.median(first) / statistics.median(full) - 1)
        print(f"microphone: the first minute costs {change:+.1f} % against the full store")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", default=os.environ.get("TIRSANO_BACKEND_BIN", ""))
    ap.add_argument("--tap", default="", help="the tap helper (default: tirsano-audio-tap of the build)")
    ap.add_argument("--floor", default="", help="the live floor (default: bench/live_floor of the build)")
    ap.add_argument("--seconds", type=float, default=30, help="length of each window")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="0,1", help="the cores the measured programs run on (taskset -c)")
    ap.add_argument("--first-minute-only", action="store_true",
                    help="measure the engine only while its store fills (runs of N s instead of 60 + N s)")
    ap.add_argument("--only", default=",".join(PROGRAMS), help="the programs to run, of " + ",".join(PROGRAMS))
    ap.add_argument("--threads", type=int, default=0, metavar="N", help="show each run's N busiest threads")
    opts = ap.parse_args()
    if not opts.backend:
        sys.exit("give --backend or TIRSANO_BACKEND_BIN")
    programs = opts.only.split(",")
    if set(programs) - set(PROGRAMS):
        sys.exit(f"unknown program in --only: {opts.only}")
    if opts.seconds > STORE_S and not opts.first_minute_only:
        sys.exit(f"--seconds must be at most {STORE_S} to measure within the first minute")
    backend_proc.BACKEND_BIN = os.path.abspath(opts.backend)
    build = os.path.dirname(os.path.dirname(backend_proc.BACKEND_BIN))
    tap = os.path.abspath(opts.tap or os.path.join(build, "tirsano-audio-tap"))
    floor = os.path.abspath(opts.floor or os.path.join(build, "bench", "live_floor"))
    windows = [("first minute", 0, opts.seconds)]
    if not opts.first_minute_only:
        windows.append(("store full", STORE_S, opts.seconds))

    pulse = PulseServer(SINKS)
    tones, rig = [], None
    results = {}
    try:
        pulse.pactl("set-default-sink", SINKS[0][0])
        pulse.pactl("set-default-source", SINKS[1][0] + ".monitor")
        tones = start_tones(pulse)
        rig = Rig(provider_default=captions)
        print(f"{opts.rounds} round(s), windows of {opts.seconds:g} s, cores {opts.cpus}, "
              f"load {os.getloadavg()[0]:.2f}", flush=True)
        for r in range(opts.rounds):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            print(f"round {r + 1}: {', '.join(order)}", flush=True)
            for program in order:
                if program == "floor":
                    out = run_floor(rig, pulse, floor, opts.seconds, opts.cpus)
                else:
                    out = run_engine(rig, pulse, tap, ENGINE_ARGS[program], windows, opts.cpus)
                for window, f in out:
                    results.setdefault((program, window), []).append(f["ms_per_s"])
                    show(program, window, f, opts.threads)
            print(f"  load {os.getloadavg()[0]:.2f}", flush=True)
    finally:
        if rig is not None:
            rig.close()
        for proc in tones:
            end_process(proc)
        pulse.stop()
    table(results, programs)


if __name__ == "__main__":
    main()
