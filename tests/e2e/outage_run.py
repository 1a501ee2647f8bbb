"""One streaming run of the real backend in a network of its own while its
provider connection meets a fault of the kernel's making, and the figures
of how the run came through it. Input is a WAV file of numbered frames, or
live input from a private sound server playing one; the provider answers a
caption for each second of audio one connection brought, so the times of
captions and every frame received (twice, or never) can be checked against
the saved recording."""
import contextlib
import dataclasses
import json
import os
import signal
import subprocess
import time
import wave

from fake_provider import token
from indexed_audio import frame_numbers, message_runs, position_of, runs, tally, write_indexed_wav
from private_network import BlackHole, NoRoute, private_network
from pulse_server import PulseServer
from transcribe_rig import Rig

FILE_RATE = 16000
LIVE_RATE = 44100  # the sound server's rate, which the capture then keeps: frames arrive unchanged
SILENCE_LINE = "Connection closed, attempting reconnect: 1006 no acknowledgement from the provider for 15 s"
STOP_LIMIT_S = 20


async def captions(conn):
    """A caption for each second of audio this connection brought, in the
    connection's own time, its text naming the connection and the second."""
    try:
        request = await conn.start_request()
        bytes_per_ms = request["sample_rate"] * request["num_channels"] * 2 / 1000
        n = 0
        while not conn.done.is_set():
            await conn.audio_ms(1000 * (n + 1), bytes_per_ms=bytes_per_ms, timeout=3600)
            await conn.send({"tokens": [token(f" c{conn.index}s{n}", 1000 * n + 100, 1000 * n + 300)]})
            n += 1
    except Exception:  # the connection ended, or went silent with the test's end
        return


@dataclasses.dataclass
class Figures:
    connections: int = 0
    reconnect_s: float = None  # from the fault (the wake) to the next connection
    caption_s: float = None  # from the fault (the wake) to the first caption of audio sent after it
    missing_s: float = 0.0  # of the recording, never received by the provider
    twice_s: float = 0.0  # received more than once
    silence_lines: int = 0  # the connection's end told for its silence
    stop_s: float = None  # from the stop to the exit
    ended_by_itself: bool = False  # the run ended before the stop
    unavailable: bool = False  # it told that the provider could not be reached again
    saved: bool = False
    recorded_s: float = 0.0
    # The first caption of the next connection: the time shown, and the time
    # in the recording of the audio it came from.
    caption_ms: int = None
    expected_caption_ms: int = None
    seek_frame: int = None  # the number of the frame a SEEK during the fault landed on
    second_first_frame: int = None  # the number of the first frame the next connection brought
    stderr: list = dataclasses.field(default_factory=list)

    def brief(self):
        def s(v):
            return "-" if v is None else f"{v:.1f}"
        return (f"connections={self.connections} reconnect_s={s(self.reconnect_s)} caption_s={s(self.caption_s)} "
                f"missing_s={self.missing_s:.2f} twice_s={self.twice_s:.3f} silence_lines={self.silence_lines} "
                f"stop_s={s(self.stop_s)} ended_by_itself={self.ended_by_itself} saved={self.saved} "
                f"recorded_s={self.recorded_s:.1f}")


class OutageRun:
    """The backend, its fakes and its input, started in the calling thread's
    network; close() ends them all."""

    def __init__(self, source, audio_s, backend_bin=None, env=None):
        self.source = source
        self.rate = FILE_RATE if source == "file" else LIVE_RATE
        self.pulse = self.player = None
        self.rig = Rig(provider_default=captions)
        if backend_bin:
            os.replace(self.rig.home.binary, self.rig.home.binary + ".unused")
            subprocess.run(["cp", backend_bin, self.rig.home.binary], check=True, timeout=30)
        wav = write_indexed_wav(os.path.join(self.rig.home.dir, "numbered.wav"), audio_s, self.rate)
        args = ["--record-audio", "--audio-save-format", "wav", "--save-transcription"]
        env = dict(env or {})
        if source == "file":
            args += ["--input-source", "file", "--file-path", wav]
        else:
            self.pulse = PulseServer(sinks=(("tirsano_spk", "Speakers", LIVE_RATE),))
            self.pulse.pactl("set-default-sink", "tirsano_spk")
            self.pulse.pactl("set-default-source", "tirsano_spk.monitor")
            self.player = self.pulse.play(wav, "tirsano_spk")
            args += ["--input-source", "microphone"]
            env.update(self.pulse.env())
        self.backend = self.rig.start(args, **env)

    @property
    def provider(self):
        return self.rig.provider

    def engine_port(self, conn):
        return conn.ws.remote_address[1]

    def caption(self, predicate, timeout):
        """The read time and line of the first caption whose text passes;
        none once the time is up or the run has ended."""
        b = self.backend
        deadline = time.monotonic() + timeout
        with b._cond:
            while True:
                for at, line in zip(b.line_times, b.lines):
                    if line.startswith('{"schema"'):
                        d = json.loads(line)
                        added = d.get("finalized_added") or []
                        if added and predicate(added[0]["text"]):
                            return at, d
                left = deadline - time.monotonic()
                if left <= 0 or b.proc.poll() is not None:
                    return None, None
                b._cond.wait(min(left, 0.5))

    def stop(self):
        """Seconds from the stop to the exit; none past the bound, 0 when the
        run had ended by itself."""
        if self.backend.proc.poll() is not None:
            self.backend.wait_exit(10)
            return 0.0
        started = time.monotonic()
        self.backend.send("__STOP__")
        try:
            self.backend.wait_exit(STOP_LIMIT_S + 10)
        except subprocess.TimeoutExpired:
            return None
        return time.monotonic() - started

    def recorded_runs(self):
        """The saved recording's runs of frames; none when nothing was saved."""
        try:
            _, _, saves_list, _ = self.rig.saved()
            with wave.open(os.path.join(self.rig.saves_dir, saves_list[0]["audio_file"]), "rb") as w:
                return runs(frame_numbers(w.readframes(w.getnframes())))
        except (AssertionError, OSError, KeyError, IndexError, ValueError, wave.Error):
            return None

    def close(self):
        try:
            self.rig.close()
        finally:
            if self.player is not None:
                self.player.terminate()
                self.player.wait(timeout=5)
            if self.pulse is not None:
                self.pulse.stop()


def outage(source, fault, seconds=None, freeze_s=None, observe_s=40.0, min_observe_s=0.0, stop_after_s=None,
           audio_s=None, backend_bin=None, env=None, seek_after_s=None):
    """Runs one case in a private network and returns its Figures.

    `fault`: "hole" (the connection's packets dropped both ways for
    `seconds`, or for good when none), "route" (no route to the provider's
    port for `seconds`), "freeze" (the backend stopped with SIGSTOP for
    `freeze_s` s, the connection black-holed for good meanwhile: a sleep
    that wakes on another network), "sleep" (stopped as long, the
    connection untouched) or None. The fault comes once three
    captions showed audio flowing. Then, with `stop_after_s`, the run is
    stopped that long after the fault began; otherwise it is watched for up
    to `observe_s` s for the next caption (of audio the provider got after
    the fault began, on any connection), and stopped 3 s after it, but not
    before `min_observe_s`. `env`: settings of the backend's. With
    `seek_after_s` (file input), that long after the fault began the run is
    told to SEEK 20 s past where the first connection was: `seek_frame` of
    the Figures is where that lands."""
    audio_s = audio_s or int((seconds or 0) + (freeze_s or 0) + observe_s + 60)
    fig = Figures()
    with private_network(), contextlib.ExitStack() as lifts:
        run = OutageRun(source, audio_s, backend_bin, env)
        lifts.callback(run.close)
        try:
            first = run.provider.wait_connections(1, 30)
            at, _ = run.caption(lambda t: t == " c0s2", 30)
            assert at is not None, "\n".join(run.backend.stderr_lines[-20:])
            start = time.monotonic()
            held = None
            if fault in ("freeze", "sleep"):
                run.backend.proc.send_signal(signal.SIGSTOP)
            # The seconds of audio the first connection had brought: a caption
            # of a later second is about audio sent after the fault.
            request = json.loads(first.texts()[0])
            had = first.audio_len // (request["sample_rate"] * request["num_channels"] * 2)
            if fault in ("hole", "freeze"):
                held = BlackHole(run.engine_port(first), run.provider.port)
                lifts.callback(held.lift)
            elif fault == "route":
                held = NoRoute(run.provider.port)
                lifts.callback(held.lift)
            if fault in ("freeze", "sleep"):
                time.sleep(freeze_s)
                run.backend.proc.send_signal(signal.SIGCONT)
                start = time.monotonic()
            if seek_after_s is not None:
                time.sleep(max(0.0, start + seek_after_s - time.monotonic()))
                fig.seek_frame = (had + 20) * run.rate + 1  # frames are numbered from 1
                run.backend.send(f"SEEK {(had + 20) * 1000}")
            if seconds is not None and stop_after_s is None:
                time.sleep(max(0.0, start + seconds - time.monotonic()))
                held.lift()
            if stop_after_s is not None:
                time.sleep(max(0.0, start + stop_after_s - time.monotonic()))
            else:
                at, _ = run.caption(lambda t: not t.startswith(" c0s") or int(t[4:]) >= had,
                                    max(0.0, start + observe_s - time.monotonic()))
                if at is not None:
                    fig.caption_s = at - start
                    time.sleep(3)
                time.sleep(max(0.0, start + min_observe_s - time.monotonic()))
            fig.ended_by_itself = run.backend.proc.poll() is not None
            fig.stop_s = run.stop()
            if held is not None:
                held.lift()
        finally:
            fig.stderr = list(run.backend.stderr_lines)
        conns = list(run.provider.connections)
        fig.connections = len(conns)
        if len(conns) > 1:
            fig.reconnect_s = conns[1].opened_at - start
        fig.silence_lines = sum(1 for line in fig.stderr if line == SILENCE_LINE)
        fig.unavailable = any(json.loads(line).get("error") == "ProviderUnavailable"
                              for line in run.backend.lines if line.startswith('{"error"'))
        recorded = run.recorded_runs()
        fig.saved = recorded is not None
        received = [r for c in conns for r in message_runs(c.binaries())]
        if recorded:
            fig.recorded_s = sum(b - a for a, b in recorded) / run.rate
            missing, twice = tally(recorded, received)
            fig.missing_s, fig.twice_s = missing / run.rate, twice / run.rate
            _, later = run.caption(lambda t: t == " c1s0", 0)
            second = message_runs(conns[1].binaries()) if len(conns) > 1 else []
            if second:
                fig.second_first_frame = second[0][0]
            if later is not None and second:
                fig.caption_ms = later["finalized_added"][0]["start_ms"]
                before = position_of(recorded, second[0][0])
                if before is not None:
                    fig.expected_caption_ms = before * 1000 // run.rate + 100
    return fig
