"""A private PulseAudio server for device tests: its own runtime folder and
socket, null sinks only, started and stopped by the test that uses it."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


def end_process(proc, wait_s=5):
    """Asks a child to end, then kills it if it has not within `wait_s`."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=wait_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=wait_s)


class PulseServer:
    def __init__(self, sinks=(("tirsano_a", "Test sink A", 48000),), timeout=10.0):
        self.dir = tempfile.mkdtemp(prefix="tirsano-pulse-")
        self.socket = os.path.join(self.dir, "native")
        args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                "--use-pid-file=no", "--log-target=stderr",
                "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}"]
        for name, description, rate in sinks:
            args += ["-L", f"module-null-sink sink_name={name} rate={rate} "
                           f"sink_properties=device.description={description}"]
        self.log_path = os.path.join(self.dir, "server.log")
        self._log = open(self.log_path, "wb")
        base = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        self._server_env = {**base, "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir,
                            "PULSE_RUNTIME_PATH": self.dir, "PULSE_STATE_PATH": self.dir}
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, env=self._server_env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            if os.path.exists(self.socket) and self.pactl("info", check=False).returncode == 0:
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("pulseaudio did not start: " + open(self.log_path, errors="replace").read())

    def env(self):
        """What a client of this server needs in its environment."""
        return {"PULSE_SERVER": "unix:" + self.socket, "PULSE_RUNTIME_PATH": self.dir,
                "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir}

    def client_env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        env.update(self.env())
        env.update(extra)
        return env

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], capture_output=True, timeout=10,
                              env=self.client_env(), check=check)

    def play(self, wav_path, sink, latency_ms=100):
        """Starts playing a file into a sink; the caller waits for or stops it."""
        return subprocess.Popen(["paplay", f"--latency-msec={latency_ms}", "-d", sink, wav_path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.client_env())

    def record(self, source, path, rate, channels=2):
        """Starts recording what a source delivers, raw 16-bit frames, into
        `path`: a witness of what any client of it could get. The caller
        stops it."""
        with open(path, "wb") as out:
            # Frames a tenth of a second at a time: a run's last ones heard too.
            return subprocess.Popen(["parec", "-d", source, "--latency-msec=100", "--format=s16le",
                                     f"--channels={channels}", f"--rate={rate}", "--raw"],
                                    stdout=out, stderr=subprocess.DEVNULL, env=self.client_env())

    def freeze(self):
        """Stops the server (SIGSTOP): it keeps its clients' connections and
        answers none of them until stop()."""
        self.proc.send_signal(signal.SIGSTOP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a frozen server takes no SIGTERM
            end_process(self.proc)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SilentSoundServer:
    """A socket where a sound server's would be, which accepts every client
    and never answers one."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tirsano-silent-")
        self.socket = os.path.join(self.dir, "native")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket)
        self._listener.listen(64)
        self._clients = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._clients.append(client)

    def env(self):
        return {"PULSE_SERVER": "unix:" + self.socket, "PULSE_RUNTIME_PATH": self.dir,
                "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir}

    def stop(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(5)
        for client in self._clients:
            client.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def have_pulseaudio():
    return shutil.which("pulseaudio") is not None and shutil.which("pactl") is not None
