"""Runs the built tirsano-audio-tap as the backend does (standard input on
the null device, standard output and error as pipes), optionally on a
scripted platform scenario, with every wait bounded."""
import array
import json
import math
import os
import subprocess
import tempfile
import threading
import time

TAP_BIN = os.environ.get("TIRSANO_AUDIO_TAP_BIN", "")
SCENARIO_VAR = "TIRSANO_AUDIO_TAP_SCENARIO"


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TIRSANO_")}
    env.update(extra)
    return env


def write_scenario(folder, scenario):
    """Writes the scenario (with a trace file in `folder`) and returns the env for it."""
    scenario = dict(scenario)
    scenario.setdefault("trace", os.path.join(folder, "trace.txt"))
    path = os.path.join(folder, "scenario.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f)
    return {SCENARIO_VAR: path}


def read_trace(folder):
    try:
        with open(os.path.join(folder, "trace.txt"), encoding="utf-8") as f:
            return [line.split(" ")[0] for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def run(args, env=None, timeout=20):
    return subprocess.run([TAP_BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=env if env is not None else base_env())


class Capture:
    """A running `capture`: PCM gathered from standard output on a thread;
    `launcher`: a program and its arguments that become the helper (exec)."""

    def __init__(self, args, env, read=True, launcher=()):
        self.proc = subprocess.Popen([*launcher, TAP_BIN, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.pcm = bytearray()
        self._lock = threading.Lock()
        self.stderr_lines = []
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()
        self._out = None
        if read:
            self.start_reading()

    def start_reading(self):
        self._out = threading.Thread(target=self._read_out, daemon=True)
        self._out.start()

    def _read_out(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self.pcm += chunk

    def _read_err(self):
        for line in self.proc.stderr:
            with self._lock:
                self.stderr_lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def bytes_now(self):
        with self._lock:
            return len(self.pcm)

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if predicate(self):
                    return True
            time.sleep(0.02)
        return False

    def wait_bytes(self, n, timeout):
        return self.wait_for(lambda c: len(c.pcm) >= n, timeout)

    def wait_line(self, text, timeout, count=1):
        return self.wait_for(lambda c: sum(text in l for l in c.stderr_lines) >= count, timeout)

    def finish(self, timeout=10):
        try:
            status = self.proc.wait(timeout=timeout)
        finally:
            self.kill()
        self._err.join(timeout=5)
        if self._out is not None:
            self._out.join(timeout=5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)


def samples(pcm):
    a = array.array("h")
    a.frombytes(bytes(pcm[: len(pcm) // 2 * 2]))
    return a


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else 0.0


def zero_crossing_hz(values, rate):
    """The frequency of a tone from the median spacing of its rising zero
    crossings, so one glitch of the player does not move it."""
    rising = [i for i in range(1, len(values)) if values[i - 1] < 0 <= values[i]]
    if len(rising) < 3:
        return 0.0
    spacings = sorted(b - a for a, b in zip(rising, rising[1:]))
    middle = spacings[len(spacings) // 4: len(spacings) * 3 // 4]
    return rate * len(middle) / sum(middle)
