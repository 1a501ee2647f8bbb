"""Runs the real backend as the desktop shell does: a copy of the binary in a
temporary folder (so no stray .env above the build tree is read), APPDATA in
that folder, standard input kept open as a pipe, JSON lines read from
standard output, every wait bounded."""
import fcntl
import json
import os
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time

BACKEND_BIN = os.environ.get("TIRSANO_BACKEND_BIN", "")


def unread_bytes(stream):
    """How many bytes wait in a pipe's buffer for its reader."""
    return struct.unpack("i", fcntl.ioctl(stream.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_stdout_filled(backend, timeout=20):
    """Waits until at least half of an unread standard-output pipe is full
    and grows no more (the backend then waits for its reader); returns the
    bytes it holds."""
    half_pipe = fcntl.fcntl(backend.proc.stdout.fileno(), fcntl.F_GETPIPE_SZ) // 2
    deadline = time.monotonic() + timeout
    seen = -1
    while (seen < half_pipe or unread_bytes(backend.proc.stdout) != seen) and time.monotonic() < deadline:
        seen = unread_bytes(backend.proc.stdout)
        time.sleep(0.3)
    assert seen >= half_pipe, seen
    return seen


def children(pid):
    """The child processes of a running process, of any of its threads."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            found += [int(c) for c in f.read().split()]
    return found


def vmhwm_kib(pid):
    """The high-water mark of a running process's resident memory, in KiB;
    none once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


class BackendHome:
    """A temporary folder holding a copy of the backend and its app data."""

    def __init__(self, dotenv=None):
        self.dir = tempfile.mkdtemp(prefix="tirsano-e2e-")
        self.bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(self.bin_dir)
        self.binary = os.path.join(self.bin_dir, "tirsano_backend")
        shutil.copy2(BACKEND_BIN, self.binary)
        self.appdata = os.path.join(self.dir, "appdata")
        os.makedirs(self.appdata)
        if dotenv is not None:
            with open(os.path.join(self.bin_dir, ".env"), "w", encoding="utf-8") as f:
                f.write(dotenv)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TIRSANO_", "SUPABASE_"))}
        env["APPDATA"] = self.appdata
        env["HOME"] = self.dir
        # A sound-server client (PortAudio's ALSA plug-in) without a runtime
        # folder makes a pulse-* folder in TMPDIR and leaves it there.
        env["XDG_RUNTIME_DIR"] = self.dir
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, args, timeout=30, stdin_data=b"", **env):
        return subprocess.run([self.binary, *args], input=stdin_data, capture_output=True,
                              timeout=timeout, env=self.env(**env))

    def start(self, args, **env):
        return LiveBackend(self, args, env)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


_started = []


def started_since_forget():
    """The backends started since forget_started(): the ones of one test."""
    return list(_started)


def forget_started():
    _started.clear()


class LiveBackend:
    """A running backend with its standard input open, or with descriptor 0
    closed when `stdin_closed` (the shell closes it, then becomes the
    backend, so the pid is the backend's). `pipe_bytes`: the size of its
    output pipes (a small one fills fast); `unread`: the streams
    ("stdout", "stderr") not read from the start, as a shell that never
    reads them; `launcher`: a program and its arguments that become the
    backend (exec), so the pid is still the backend's."""

    def __init__(self, home, args, env, stdin_closed=False, pipe_bytes=None, unread=(), launcher=()):
        argv = [*launcher, home.binary, *args]
        if stdin_closed:
            argv = ["/bin/sh", "-c", 'exec "$0" "$@" 0<&-', *argv]
        self.proc = subprocess.Popen(argv, stdin=None if stdin_closed else subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=home.env(**env))
        if pipe_bytes is not None:
            for stream in (self.proc.stdout, self.proc.stderr):
                fcntl.fcntl(stream.fileno(), fcntl.F_SETPIPE_SZ, pipe_bytes)
        self.lines = []
        self.line_times = []  # when each stdout line was read (monotonic)
        self.stderr_lines = []
        self.stderr_times = []  # when each standard error line was read (monotonic)
        _started.append(self)
        self.peak_rss_kib = None
        # At once, before the threads start: a run refused at start can end
        # within the sampler's first pause.
        self._sample_peak_rss()
        # Set while the stream is read.
        self._open = {name: threading.Event() for name in ("stdout", "stderr")}
        for name, event in self._open.items():
            if name not in unread:
                event.set()
        self._cond = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(name, stream, sink), daemon=True)
                       for name, stream, sink in (("stdout", self.proc.stdout, self.lines),
                                                  ("stderr", self.proc.stderr, self.stderr_lines))]
        for pump in self._pumps:
            pump.start()
        threading.Thread(target=self._sample_until_exit, daemon=True).start()

    def _sample_peak_rss(self):
        # The kernel's ru_maxrss of a child also counts the pages of the
        # test process that forked it, so the child's own high-water mark is
        # read while it lives; it only grows, so the last reading holds the
        # peak. False once the process has ended.
        kib = vmhwm_kib(self.proc.pid)
        if kib is None:
            return False
        self.peak_rss_kib = max(self.peak_rss_kib or 0, kib)
        return True

    def _sample_until_exit(self):
        while self.proc.returncode is None and self._sample_peak_rss():
            time.sleep(0.05)

    def _pump(self, name, stream, sink):
        while self._open[name].wait() and (raw := stream.readline()):
            with self._cond:
                (self.line_times if sink is self.lines else self.stderr_times).append(time.monotonic())
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def hold_stdout(self):
        """Stops reading standard output (after the line being read), as a
        shell that has fallen behind; release_stdout() reads on."""
        self._open["stdout"].clear()

    def release_stdout(self):
        self._open["stdout"].set()

    def release_stderr(self):
        self._open["stderr"].set()

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def json_lines(self):
        with self._cond:
            return [json.loads(l) for l in self.lines]

    def wait_for(self, predicate, timeout=20, stream="stdout"):
        """Waits until predicate(parsed line) holds for some stdout line (or
        raw stderr line); returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                sink = self.lines if stream == "stdout" else self.stderr_lines
                for l in sink:
                    item = json.loads(l) if stream == "stdout" else l
                    if predicate(item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out; stdout={self.lines!r} stderr={self.stderr_lines!r}")
                self._cond.wait(left)

    def _reap(self):
        """True once the process has ended; reaps it if nobody has. A run too
        short for any reading of its memory gets the kernel's figure for its
        peak instead: it also counts the test process the child was forked
        from, so it can only be higher than the run's own."""
        with self.proc._waitpid_lock:
            if self.proc.returncode is not None:
                return True
            try:
                pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            except ChildProcessError:
                return self.proc.poll() is not None
            if pid == 0:
                return False
            self.proc.returncode = os.waitstatus_to_exitcode(status)
        if self.peak_rss_kib is None:
            self.peak_rss_kib = usage.ru_maxrss
        return True

    def wait_exit(self, timeout=30):
        """Waits for the exit (killing the process and raising
        subprocess.TimeoutExpired after `timeout` s); the process's peak
        resident memory is then in `peak_rss_kib`."""
        deadline = time.monotonic() + timeout
        while not self._reap():
            self._sample_peak_rss()
            if time.monotonic() >= deadline:
                self.proc.kill()
                self.proc.wait()
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
            time.sleep(0.01)
        status = self.proc.returncode
        self.release_stdout()
        self.release_stderr()
        # The process can end before its last lines are read from the pipes.
        for pump in self._pumps:
            pump.join(5)
        return status

    def kill(self):
        self.release_stdout()
        self.release_stderr()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
