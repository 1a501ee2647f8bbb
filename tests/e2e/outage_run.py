"""One streaming run of the real backend in a network of its own while its
provider connection meets a fault of the kernel's making, and the figures
of how the run came through it. Input is a WAV file of numbered frames, or
live input from a private sound server playing one; the provider answers a
caption for each second of audio one connection brought, so the times of
captions and every frame received (twice, or never) can be checked against
the saved recording."""
import concurrent.futures
import contextlib
import dataclasses
import fcntl
import json
import os
import re
import signal
import struct
import subprocess
import termios
import threading
import time
import wave

import pytest

from fake_provider import token
from held_disk import RENAME_CALLS, WHOLE_FILE_CALLS, HeldDisk, recording_path, resident_kib, wav_bytes_past_header
from indexed_audio import (CHANNELS, FRAME_BYTES, frame_numbers, message_runs, place_of, placed_runs, runs, tally,
                           unreached, write_indexed_wav)
from private_network import RATE_LIMIT_LATENCY_S, BlackHole, NoRoute, RateLimit, Unavailable, private_network, real_link_buffers
from pulse_server import PulseServer, end_process
from transcribe_rig import Rig, audio_seconds

FILE_RATE = 16000
LIVE_RATE = 44100  # the sound server's rate, which the capture then keeps: frames arrive unchanged
SILENCE_LINE = "Connection closed, attempting reconnect: 1006 no acknowledgement from the provider for 15 s"
NEVER_REACHED = re.compile(r"\[audio\] ([0-9.]+) s of captured audio never reached the provider; it is in the recording$")
# A provider that did not finish the stream: where its answers stop, and
# how much sent after that may not have reached it.
MAY_NOT_HAVE_REACHED = re.compile(r"\[audio\] the provider did not finish the stream: (?:its answers stop at ([0-9.]+) s "
                                  r"of the session's audio; the|the last) ([0-9.]+) s sent to it(?: after that)? may not "
                                  r"have reached it; it is in the recording$")
RECORDING_STOPPED = re.compile(r"\[warn\] audio recording stopped at ([0-9.]+) s: its writes were held longer than .*")
# The teardown's wait for the sender, the close of the connection within it.
SENDER_JOINED = re.compile(r"\[shutdown\] stream_join_ms=([0-9]+)$")
RECORDING_HOLDS = re.compile(r"\[warn\] the recording holds ([0-9.]+) s of audio; the last ([0-9.]+) s of the session's audio are not in it")
# The encoder's padding at an AAC file's ends.
AAC_PADDING_S = 0.1
# From the fault's start, what memory may do first: the capture store of a
# short case fills, the recording's last gathered second.
MEMORY_SETTLE_S = 10
STOP_LIMIT_S = 20
# For the line a stop waits on, past `stop_after_s`: strace, stopping each
# call of the engine, left it some 5 s of audio in 15 s on two busy cores.
STOP_ONCE_WAIT_S = 60
# After the exit, for the provider to record what it was sent: a connection
# black-holed until then ends only as its packets flow again.
PROVIDER_RECORDED_S = 10
# Live input has caught up once the provider got audio this close to what
# the sound server last delivered to the witness (which hears it a tenth
# of a second at a time).
CAUGHT_UP_S = 0.25
# The most a stop waits for that. Measured on two busy cores after a 16 s
# sleep: the fake provider had read the 43 s of audio sent again and
# captured meanwhile 0.2 to 4.5 s after the new connection opened, once
# 9.5 s (its process starved), though the engine had handed most of it to
# TCP within a few tenths of a second (up to 3.5 MB unread in the
# provider's socket).
CATCH_UP_WITHIN_S = 30
# Of the witness's file, the end read for the latest frame it heard.
LAST_HEARD_BYTES = 64 * 1024


async def captions(conn):
    """A caption for each second of audio this connection brought, in the
    connection's own time, its text naming the connection and the second."""
    try:
        request = await conn.start_request()
        bytes_per_ms = request["sample_rate"] * request["num_channels"] * 2 / 1000
        n = 0
        while not conn.done.is_set():
            await conn.audio_ms(1000 * (n + 1), bytes_per_ms=bytes_per_ms, timeout=3600)
            if not getattr(conn, "quiet", False):
                await conn.send({"tokens": [token(f" c{conn.index}s{n}", 1000 * n + 100, 1000 * n + 300)]})
            n += 1
    except Exception:  # the connection ended, or went silent with the test's end
        return


SPAN_MS = 250
LOSS_LINE = re.compile(r"\[audio\] (session prebuffer dropped [0-9]+ chunks before connection caught up|"
                       r"[0-9.]+ s of captured audio never reached the provider.*)$")


async def spans(conn):
    """A token for each quarter second of audio this connection brought,
    spanning it in the connection's own time, its text naming the
    connection and the quarter."""
    try:
        request = await conn.start_request()
        bytes_per_ms = request["sample_rate"] * request["num_channels"] * 2 / 1000
        n = 0
        while not conn.done.is_set():
            await conn.audio_ms(SPAN_MS * (n + 1), bytes_per_ms=bytes_per_ms, timeout=3600)
            await conn.send({"tokens": [token(f" c{conn.index}q{n}", SPAN_MS * n, SPAN_MS * (n + 1))]})
            n += 1
    except Exception:  # the connection ended, or went silent with the test's end
        return


@dataclasses.dataclass
class Figures:
    connections: int = 0
    reconnect_s: float = None  # from the fault (the wake) to the next connection
    caption_s: float = None  # from the fault (the wake) to the first caption of audio sent after it
    missing_s: float = 0.0  # of the recording (silence too), never received by the provider
    missing_silence_s: float = 0.0  # of that, silence
    # Silence inside the recording's numbered span: where the sound server
    # played nothing, its player behind under load.
    silence_s: float = 0.0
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
    # Every caption's time against the time in the recording of the audio
    # it came from: the worst difference, and how many were checked.
    caption_error_ms: int = None
    captions_checked: int = 0
    # Inside the recording: numbered frames left out (of live input, of
    # those the sound server delivered to a witness beside the engine).
    gaps_s: float = 0.0
    unplayed_s: float = None  # frames the sound server itself left out, live input
    repeated_s: float = 0.0  # inside the recording: frames that came again
    told_s: float = 0.0  # never reached the provider, as the lines tell it
    told_lines: int = 0
    # May not have reached it, as the line of a provider that did not
    # finish tells it, and where that line says its answers stop.
    unconfirmed_s: float = 0.0
    unconfirmed_at_s: float = None
    unconfirmed_lines: int = 0
    loss_lines_a_minute: int = 0  # of those and the store's dropped-chunks lines, most in any 60 s
    # Tokens of quarter seconds (the `spans` provider): the worst start
    # against its first frame's place in the recording, the most any lasts
    # past its own length, and how many were checked.
    span_start_error_ms: int = None
    span_overlong_ms: int = None
    spans_checked: int = 0
    joined_skips_ms: int = 0  # the most skips taken as one may move a caption
    peak_kib: int = None
    run_s: float = None  # from the start to the stop
    capture_s: float = None  # from the provider's first audio to the stop
    audio_file_s: float = None  # how long the saved audio plays
    # A held disk: the longest wait for a caption while it held, how much
    # memory grew over the hold (once settled: the engine's own, and all that
    # is resident), where the recording was said to stop, and the stop's
    # line on what it holds and lacks.
    caption_gap_s: float = None
    anon_growth_kib: int = None
    rss_growth_kib: int = None
    stopped_at_s: float = None
    holds_s: float = None
    lacks_s: float = None
    # The saved WAV: its bytes past what its header counts.
    bytes_past_header: int = None
    exit_status: int = None  # none when it had not exited by the stop's bound
    # After the stop and the hold: the saves folder's files {name: bytes},
    # and how long the recording left under its streaming name plays.
    saves_files: dict = dataclasses.field(default_factory=dict)
    left_recording_s: float = None
    # The seconds of audio the provider got, and of those, what that
    # recording lacks.
    received_s: float = None
    left_lacks_s: float = None
    had_s: float = None  # the audio the provider had got once the fault was in place
    # Live input: how far the provider's audio was behind what the sound
    # server delivered as the stop came.
    behind_at_stop_s: float = None
    # The last connection's teardown: from its sender's stop to its end.
    sender_stop_s: float = None
    caption_misses: list = dataclasses.field(default_factory=list)
    stderr: list = dataclasses.field(default_factory=list)

    def brief(self):
        def s(v):
            return "-" if v is None else f"{v:.1f}"

        def s2(v):
            return "-" if v is None else f"{v:.2f}"
        return (f"connections={self.connections} reconnect_s={s(self.reconnect_s)} caption_s={s(self.caption_s)} "
                f"missing_s={self.missing_s:.2f} missing_silence_s={self.missing_silence_s:.2f} "
                f"silence_s={self.silence_s:.2f} "
                f"twice_s={self.twice_s:.3f} silence_lines={self.silence_lines} "
                f"stop_s={s(self.stop_s)} ended_by_itself={self.ended_by_itself} saved={self.saved} "
                f"recorded_s={self.recorded_s:.1f} gaps_s={self.gaps_s:.3f} unplayed_s={s2(self.unplayed_s)} "
                f"repeated_s={self.repeated_s:.3f} "
                f"told_s={self.told_s:.2f} told_lines={self.told_lines} unconfirmed_s={self.unconfirmed_s:.2f} "
                f"unconfirmed_at_s={s(self.unconfirmed_at_s)} caption_error_ms={self.caption_error_ms} "
                f"captions_checked={self.captions_checked} peak_kib={self.peak_kib} run_s={s(self.run_s)} "
                f"capture_s={s2(self.capture_s)} "
                f"audio_file_s={s2(self.audio_file_s)} caption_gap_s={s(self.caption_gap_s)} "
                f"anon_growth_kib={self.anon_growth_kib} rss_growth_kib={self.rss_growth_kib} "
                f"stopped_at_s={s(self.stopped_at_s)} "
                f"holds_s={s(self.holds_s)} lacks_s={s(self.lacks_s)} bytes_past_header={self.bytes_past_header} "
                f"loss_lines_a_minute={self.loss_lines_a_minute} "
                f"span_start_error_ms={self.span_start_error_ms} span_overlong_ms={self.span_overlong_ms} "
                f"spans_checked={self.spans_checked} joined_skips_ms={self.joined_skips_ms} "
                f"exit_status={self.exit_status} saves_files={self.saves_files} "
                f"left_recording_s={s2(self.left_recording_s)} received_s={s2(self.received_s)} "
                f"left_lacks_s={s2(self.left_lacks_s)} had_s={s2(self.had_s)} "
                f"behind_at_stop_s={s2(self.behind_at_stop_s)} sender_stop_s={s2(self.sender_stop_s)} "
                f"caption_misses={self.caption_misses[:6]}")


class OutageRun:
    """The backend, its fakes and its input, started in the calling thread's
    network; close() ends them all."""

    def __init__(self, source, audio_s, backend_bin=None, env=None, audio_format="wav", args=(), provider=None):
        self.source = source
        self.rate = FILE_RATE if source == "file" else LIVE_RATE
        self.pulse = self.player = self.witness = None
        self.rig = Rig(provider_default=provider or captions)
        if backend_bin:
            os.replace(self.rig.home.binary, self.rig.home.binary + ".unused")
            subprocess.run(["cp", backend_bin, self.rig.home.binary], check=True, timeout=30)
        wav = write_indexed_wav(os.path.join(self.rig.home.dir, "numbered.wav"), audio_s, self.rate)
        args = ["--record-audio", "--audio-save-format", audio_format, "--save-transcription", *args]
        env = dict(env or {})
        if source == "file":
            args += ["--input-source", "file", "--file-path", wav]
        else:
            self.pulse = PulseServer(sinks=(("tirsano_spk", "Speakers", LIVE_RATE),))
            self.pulse.pactl("set-default-sink", "tirsano_spk")
            self.pulse.pactl("set-default-source", "tirsano_spk.monitor")
            # Under load the sound server itself leaves frames out (its
            # player falls behind): a witness beside the engine hears what
            # any client could have.
            self.heard_path = os.path.join(self.pulse.dir, "heard.raw")
            self.witness = self.pulse.record("tirsano_spk.monitor", self.heard_path, self.rate)
            self.player = self.pulse.play(wav, "tirsano_spk")
            args += ["--input-source", "microphone"]
            env.update(self.pulse.env())
        self.backend = self.rig.start(args, **env)
        self.started = time.monotonic()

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

    def stop(self, held=None):
        """Seconds from the stop to the exit; none past the bound, 0 when the
        run had ended by itself. With `held`, a HeldDisk, the exit is when the
        backend was seen in it: strace, starved on two busy cores, may hold
        its reaping past the bound (a save that ended 17.7 s after the stop
        was reaped at 20.1 s)."""
        if self.backend.proc.poll() is not None:
            self.backend.wait_exit(10)
            return 0.0
        started = time.monotonic()
        self.backend.send("__STOP__")
        try:
            self.backend.wait_exit(STOP_LIMIT_S + 10)
        except subprocess.TimeoutExpired:
            return None
        ended = time.monotonic()
        if isinstance(held, HeldDisk) and held.exit_seen_at is not None:
            ended = min(ended, held.exit_seen_at)
        return ended - started

    def capture_s(self):
        """Seconds since the provider got the run's first audio; none before
        that. The sound server delivers nothing before its player plays, and
        the engine sends each chunk once it came: capture lasted at least
        this long."""
        conns = list(self.provider.connections)
        first = next((at for at, kind, _ in list(conns[0].frames) if kind == "binary"), None) if conns else None
        return None if first is None else time.monotonic() - first

    def provider_recorded(self, timeout):
        """Waits until the provider has recorded the end of every connection,
        `timeout` s at the most: the engine counts as delivered what the
        peer's TCP acknowledged, which the provider, slow under load, may
        not have read yet when the engine exits."""
        deadline = time.monotonic() + timeout
        for conn in list(self.provider.connections):
            conn.done.wait(max(0.0, deadline - time.monotonic()))

    def caption_times(self):
        """When each caption line was read."""
        b = self.backend
        with b._cond:
            return [at for at, line in zip(b.line_times, b.lines) if line.startswith('{"schema"')]

    def saved_audio(self):
        """The saved audio's path, as the saves list names it; none when
        there is none."""
        try:
            _, _, saves_list, _ = self.rig.saved()
            return os.path.join(self.rig.saves_dir, saves_list[0]["audio_file"])
        except (AssertionError, OSError, KeyError, IndexError, TypeError, ValueError):
            return None

    def saved_audio_s(self):
        """How long the saved audio plays; none when there is none."""
        try:
            return audio_seconds(self.saved_audio())
        except (OSError, TypeError, ValueError, subprocess.SubprocessError):
            return None

    def recorded_numbers(self):
        """The saved recording's frame numbers; none when nothing was saved."""
        try:
            _, _, saves_list, _ = self.rig.saved()
            with wave.open(os.path.join(self.rig.saves_dir, saves_list[0]["audio_file"]), "rb") as w:
                return frame_numbers(w.readframes(w.getnframes()))
        except (AssertionError, OSError, KeyError, IndexError, ValueError, wave.Error):
            return None

    def heard_last_frame(self):
        """The number of the latest frame the witness heard so far; none
        without a witness or before it heard a numbered one."""
        if self.witness is None:
            return None
        try:
            with open(self.heard_path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                size -= size % FRAME_BYTES
                start = max(0, size - LAST_HEARD_BYTES)
                f.seek(start)
                return max(frame_numbers(f.read(size - start)), default=0) or None
        except OSError:
            return None

    def provider_last_frame(self):
        """The number of the latest frame the provider got, on its last
        connection that brought audio; none before any."""
        for conn in reversed(list(self.provider.connections)):
            for _, kind, payload in reversed(list(conn.frames)):
                if kind == "binary" and (latest := max(frame_numbers(payload), default=0)):
                    return latest
        return None

    def heard_numbers(self):
        """The frame numbers the witness heard, once it is stopped; none
        without one."""
        if self.witness is None:
            return None
        end_process(self.witness)
        with open(self.heard_path, "rb") as f:
            return frame_numbers(f.read())

    def close(self):
        try:
            self.rig.close()
        finally:
            for child in (self.witness, self.player):
                if child is not None:
                    end_process(child)
            if self.pulse is not None:
                self.pulse.stop()


def placed_tokens(run, conns, placed, mark, step_frames, into_ms=0):
    """(token, frames of the recording before its first frame) of each
    caption " c<k><mark><n>", which is about the n-th step of `step_frames`
    of what connection k received, starting `into_ms` into it; captions
    with no place to check (silence before the player began) are left
    out."""
    received = [frame_numbers(c.audio()) for c in conns]
    for line in run.backend.lines:
        if not line.startswith('{"schema"'):
            continue
        for t in json.loads(line).get("finalized_added") or []:
            m = re.fullmatch(rf" c(\d+){mark}(\d+)", t.get("text", ""))
            if not m:
                continue
            k, n = int(m.group(1)), int(m.group(2))
            offset = n * step_frames + into_ms * run.rate // 1000
            if k >= len(received) or offset >= len(received[k]) or received[k][offset] == 0:
                continue
            # Counted among all the recording's frames: the sound server
            # plays silence when its player falls behind under load.
            before = place_of(placed, received[k][offset])
            if before is not None:
                yield t, before


def caption_errors(run, conns, placed, misses=None):
    """(worst |shown - expected| in ms, captions checked), and into `misses`
    (text, shown, expected) of each that differs: each caption
    " c<k>s<n>" is about the n-th second of what connection k received, so
    its time in the recording is known from the frame there."""
    worst, checked = None, 0
    # The frame at the caption's start: audio let go unsent may lie between
    # it and the second's first.
    for t, before in placed_tokens(run, conns, placed, "s", run.rate, into_ms=100):
        expected = before * 1000 // run.rate
        error = abs(t["start_ms"] - expected)
        if error and misses is not None:
            misses.append((t["text"], t["start_ms"], expected))
        worst = error if worst is None else max(worst, error)
        checked += 1
    return worst, checked


def caption_second(text):
    """(connection, whole second of its audio) a caption of either provider
    script is about; (None, None) for any other text."""
    m = re.fullmatch(r" c(\d+)([sq])(\d+)", text)
    if not m:
        return None, None
    n = int(m.group(3))
    return int(m.group(1)), n if m.group(2) == "s" else n * SPAN_MS // 1000


def span_errors(run, conns, placed):
    """(worst |start - its first frame's place| in ms, the most a token
    lasts past SPAN_MS, tokens checked) of the tokens of `spans`: " c<k>q<n>"
    spans the n-th quarter second of what connection k received."""
    worst_start = worst_overlong = None
    checked = 0
    for t, before in placed_tokens(run, conns, placed, "q", run.rate * SPAN_MS // 1000):
        start_error = abs(t["start_ms"] - before * 1000 // run.rate)
        overlong = t["end_ms"] - t["start_ms"] - SPAN_MS
        worst_start = start_error if worst_start is None else max(worst_start, start_error)
        worst_overlong = overlong if worst_overlong is None else max(worst_overlong, overlong)
        checked += 1
    return worst_start, worst_overlong, checked


def joined_skips_ms(run, conns, placed):
    """The most a caption may move, in ms, where the engine took skips of
    the audio as one: a skip that moves a connection's audio by at most a
    tenth of a second past the last one's own joins it (so a link that lets
    audio go between almost every chunk keeps a short list), and the audio
    between them takes the later place. Read from where each connection's
    audio sits in the recording."""
    adjacent = run.rate // 10
    most = 0
    for c in conns:
        # The first skip of a connection always stands on its own.
        entry_first = last = None
        for start, _, at in placed_runs(frame_numbers(c.audio())):
            place = place_of(placed, start)
            if place is None:
                continue
            offset = place - at
            if last is not None and offset != last:
                if entry_first is not None and offset - entry_first <= adjacent:
                    most = max(most, offset - entry_first)
                else:
                    entry_first = offset
            last = offset
    return most * 1000 // run.rate


def most_in_a_minute(times):
    """The most of `times` (seconds, in order) within any 60 s."""
    most, first = 0, 0
    for i, t in enumerate(times):
        while t - times[first] >= 60:
            first += 1
        most = max(most, i - first + 1)
    return most


def left_out(recorded, heard):
    """Frames that `heard` holds inside the span of `recorded` and
    `recorded` lacks: what the recording left out of what it could get."""
    low, high = min(a for a, _ in recorded), max(b for _, b in recorded)
    inside = [(max(a, low), min(b, high)) for a, b in heard if min(b, high) > max(a, low)]
    return tally(inside, recorded)[0]


def recording_faults(recorded):
    """(frames left out between runs, frames that came again) of a recording
    that should be one run of numbered frames."""
    gaps = repeated = 0
    for (_, end), (start, _) in zip(recorded, recorded[1:]):
        if start >= end:
            gaps += start - end
        else:
            repeated += end - start
    return gaps, repeated


PLACE_WITHIN_S = 30


class ClosedWindow:
    """The provider of one connection reads nothing until lifted: its
    receive window closes, while its TCP still answers."""

    def __init__(self, conn):
        self.conn = conn
        # In place once the provider's loop ran it: a loop busy on two cores
        # would otherwise start the case's clock before the window closed.
        paused = threading.Event()

        def pause():
            transport = conn.ws.transport
            # The WebSocket reader resumes a transport it paused itself (its
            # buffer over its limit, as when the loop lags) once it has read
            # the buffer down: that reopened the window at once, and a window
            # shut 8 s let nothing go. Its resumes wait for the lift.
            transport.resume_reading = lambda: None
            transport.pause_reading()
            paused.set()
        conn.loop.call_soon_threadsafe(pause)
        assert paused.wait(PLACE_WITHIN_S), "the provider's loop did not close its window in time"
        self.on = True

    def lift(self):
        if self.on:
            def resume():
                transport = self.conn.ws.transport
                del transport.resume_reading
                transport.resume_reading()
            self.conn.loop.call_soon_threadsafe(resume)
            self.on = False


def drained(conn, quiet_s=0.5, timeout=15):
    """Until the provider has read what reached its end of a connection cut
    off by a fault: nothing left in its socket, and its count of audio still
    for `quiet_s`. Starved on two busy cores, it read seconds of audio after
    the cut, whose captions then passed for audio sent after it."""
    sock = conn.ws.transport.get_extra_info("socket")
    deadline = time.monotonic() + timeout
    seen, since = conn.audio_len, time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            unread = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        except (OSError, ValueError):
            return  # closed: nothing is left to read
        if unread or conn.audio_len != seen:
            seen, since = conn.audio_len, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            return
    raise AssertionError(f"connection {conn.index}: the provider still read audio {timeout} s after the cut")


def caught_up(run, within_s):
    """Waits, `within_s` s at the most, until the provider has got live
    audio as far as the witness heard it; returns how far behind the
    provider's audio then was, in seconds (none when it could not be told).
    After an outage the next connection brings first what the last one
    never delivered, then all captured since: the close of a stop during
    that catch-up waits behind what the provider has not read yet, while
    capture goes on."""
    deadline = time.monotonic() + within_s
    while True:
        heard, got = run.heard_last_frame(), run.provider_last_frame()
        behind = None if heard is None or got is None else max(0, heard - got) / run.rate
        if (behind is not None and behind <= CAUGHT_UP_S) or time.monotonic() >= deadline \
                or run.backend.proc.poll() is not None:
            return behind
        time.sleep(0.05)


def fall_behind(conn, seconds, answering=False):
    """The provider reads nothing for `seconds` (its loop held, as a
    provider slow under load behind audio sent again at once); then, unless
    `answering`, it answers nothing from then on. One that answers writes
    to a connection the engine may have let go: the engine's kernel resets
    it, and its WebSocket library then drops what it had not read yet."""
    def hold():
        conn.quiet = not answering
        time.sleep(seconds)
    conn.loop.call_soon_threadsafe(hold)


def outage(source, fault, seconds=None, freeze_s=None, observe_s=40.0, min_observe_s=0.0, stop_after_s=None,
           audio_s=None, backend_bin=None, env=None, link_buffer=None, kbit=None, audio_format="wav",
           seek_after_s=None, args=(), provider=None, stop_once=None, behind_at_stop_s=None,
           behind_answering=False, caught_up_at_stop=False):
    """Runs one case in a private network and returns its Figures.

    `fault`: "hole" (the connection's packets dropped both ways for
    `seconds`, or for good when none), "route" (no route to the provider's
    port for `seconds`), "freeze" (the backend stopped with SIGSTOP for
    `freeze_s` s, the connection black-holed for good meanwhile: a sleep
    that wakes on another network), "sleep" (stopped as long, the
    connection untouched), "window" (the provider reads nothing for
    `seconds`: its receive window closed), "slow" (the link carries `kbit`
    kbit/s from then on), "disk" (the next write into the recording held
    `seconds` s, for good with `stop_after_s`), "hung file" (every write and
    sync of the recording and the live file held for good: a file that hangs
    as a whole; with `stop_after_s`), "hung syncs" (every sync of every file
    held for good: a disk that stopped answering; with `stop_after_s`) or
    None. `link_buffer`: TCP buffers capped at that
    many bytes, as on a real link. `audio_format`: the saved audio's; only
    a WAV recording's frames are checked. The fault comes once three
    captions showed audio flowing. Then, with `stop_after_s`, the run is
    stopped that long after the fault began; otherwise it is watched for up
    to `observe_s` s for the next caption (of audio the provider got after
    the fault began, on any connection), and stopped 3 s after it, but not
    before `min_observe_s`; with `caught_up_at_stop` (live input), also not
    before the provider got the audio the sound server delivered (see
    caught_up), CATCH_UP_WITHIN_S at the most. `env`: settings of the
    backend's. With `seek_after_s` (file input), that long after the fault
    began the run is told to SEEK 20 s past where the first connection
    was: `seek_frame` of
    the Figures is where that lands. `args`: more of the backend's
    options; `provider`: the provider's script (`captions` by default,
    else `spans`, whose tokens are checked one by one). `stop_once`: with
    `stop_after_s`, the stop waits also for a line of standard error that
    this pattern matches (audio, not time, fills a store under load).
    `behind_at_stop_s`: the provider falls behind (fall_behind) for that
    long from half of it before the stop: the stop's close frame waits
    unanswered past the close's bound while the provider's TCP still takes
    the audio; with `behind_answering`, it sends its captions as it catches
    up."""
    audio_s = audio_s or int((seconds or 0) + (freeze_s or 0) + observe_s + 60)
    fig = Figures()
    left_numbers = None
    with private_network(), contextlib.ExitStack() as lifts:
        if link_buffer:
            real_link_buffers(link_buffer)
        run = OutageRun(source, audio_s, backend_bin, env, audio_format, args, provider)
        lifts.callback(run.close)
        try:
            first = run.provider.wait_connections(1, 30)
            at, _ = run.caption(lambda t: caption_second(t) == (0, 2), 30)
            assert at is not None, "\n".join(run.backend.stderr_lines[-20:])
            held = None
            if fault in ("freeze", "sleep"):
                run.backend.proc.send_signal(signal.SIGSTOP)
            if fault in ("hole", "freeze"):
                held = BlackHole(run.engine_port(first), run.provider.port)
                lifts.callback(held.lift)
            elif fault == "route":
                held = NoRoute(run.provider.port)
                lifts.callback(held.lift)
            elif fault == "window":
                held = ClosedWindow(first)
                lifts.callback(held.lift)
            elif fault == "slow":
                held = RateLimit(kbit)
                lifts.callback(held.lift)
            elif fault == "disk":
                # Held for good when the run is stopped during the hold.
                # Only the recording's own thread traced: the rest of the
                # engine runs as it would beside a disk that hangs.
                held = HeldDisk(run.backend.proc.pid, recording_path(run.rig.saves_dir),
                                seconds if stop_after_s is None else 3600, thread="audio-recorder")
                lifts.callback(held.lift)
                memory = MemorySamples(run.backend.proc.pid)
                lifts.callback(memory.stop)
            elif fault == "hung file":
                # Every write and sync of the recording (and the live file)
                # held for good: the run is stopped during the hang.
                files = [recording_path(run.rig.saves_dir)]
                if audio_format == "aac":
                    files.append(recording_path(run.rig.saves_dir, ending=".m4a"))
                held = HeldDisk(run.backend.proc.pid, files, 3600, calls=WHOLE_FILE_CALLS)
                lifts.callback(held.lift)
            elif fault == "hung syncs":
                # Every sync of every file and folder held for good: the
                # saves folder's disk stopped answering.
                held = HeldDisk(run.backend.proc.pid, [], 3600, calls=("fsync", "fdatasync"))
                lifts.callback(held.lift)
            elif fault == "hung renames":
                # Every rename and link held for good: a folder whose names
                # no longer change (a network share that stopped answering).
                held = HeldDisk(run.backend.proc.pid, [], 3600, calls=RENAME_CALLS)
                lifts.callback(held.lift)
            # From when the fault is in place: on two busy cores a tool's
            # change took seconds, and audio sent meanwhile still came through.
            start = time.monotonic()
            if fault in ("hole", "route", "freeze"):
                drained(first)
            # The seconds of audio the first connection had brought by then: a
            # caption of a later second is about audio sent after the fault.
            request = json.loads(first.texts()[0])
            fig.had_s = first.audio_len / (request["sample_rate"] * request["num_channels"] * 2)
            had = int(fig.had_s)
            if fault in ("freeze", "sleep"):
                time.sleep(max(0.0, start + freeze_s - time.monotonic()))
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
                if stop_once is not None:
                    try:
                        run.backend.wait_for(stop_once.fullmatch, STOP_ONCE_WAIT_S, stream="stderr")
                    except AssertionError:
                        pass  # the case's own checks then show what came instead
            else:
                at, _ = run.caption(lambda t: caption_second(t)[0] != 0 or caption_second(t)[1] >= had,
                                    max(0.0, start + observe_s - time.monotonic()))
                if at is not None:
                    fig.caption_s = at - start
                    time.sleep(3)
                time.sleep(max(0.0, start + min_observe_s - time.monotonic()))
                if caught_up_at_stop:
                    fig.behind_at_stop_s = caught_up(run, CATCH_UP_WITHIN_S)
            if fault == "disk":
                memory.stop()
                held_until = time.monotonic() if seconds is None else start + seconds
                fig.anon_growth_kib = memory.growth_between(start + MEMORY_SETTLE_S, held_until, ("anon",))
                fig.rss_growth_kib = memory.growth_between(start + MEMORY_SETTLE_S, held_until,
                                                           ("anon", "file", "shmem"))
                fig.caption_gap_s = longest_gap(run.caption_times(), start, held_until)
            if behind_at_stop_s:
                fall_behind(run.provider.connections[-1], behind_at_stop_s, behind_answering)
                time.sleep(behind_at_stop_s / 2)
            fig.ended_by_itself = run.backend.proc.poll() is not None
            fig.run_s = time.monotonic() - run.started
            fig.capture_s = run.capture_s()
            fig.stop_s = run.stop(held)
            fig.peak_kib = run.backend.peak_rss_kib
            fig.exit_status = run.backend.proc.returncode
            if held is not None:
                held.lift()
            fig.saves_files = files_and_sizes(run.rig.saves_dir)
            left = sorted((size, name) for name, size in fig.saves_files.items()
                          if name.startswith("streaming_audio_") and name.endswith(".wav"))
            if left:
                fig.left_recording_s = (left[-1][0] - 44) / (run.rate * CHANNELS * 2)
                with open(os.path.join(run.rig.saves_dir, left[-1][1]), "rb") as f:
                    left_numbers = frame_numbers(f.read()[44:])
            run.provider_recorded(PROVIDER_RECORDED_S)
        finally:
            fig.stderr = list(run.backend.stderr_lines)
        conns = list(run.provider.connections)
        fig.connections = len(conns)
        if len(conns) > 1:
            fig.reconnect_s = conns[1].opened_at - start
        fig.silence_lines = sum(1 for line in fig.stderr if line == SILENCE_LINE)
        fig.loss_lines_a_minute = most_in_a_minute(
            [at for at, line in zip(run.backend.stderr_times, fig.stderr) if LOSS_LINE.fullmatch(line)])
        for line in fig.stderr:
            if m := NEVER_REACHED.fullmatch(line):
                fig.told_s += float(m.group(1))
                fig.told_lines += 1
            elif m := MAY_NOT_HAVE_REACHED.fullmatch(line):
                fig.unconfirmed_s += float(m.group(2))
                fig.unconfirmed_lines += 1
                if m.group(1) is not None:
                    fig.unconfirmed_at_s = float(m.group(1))
            elif m := RECORDING_STOPPED.fullmatch(line):
                fig.stopped_at_s = float(m.group(1))
            elif m := RECORDING_HOLDS.fullmatch(line):
                fig.holds_s, fig.lacks_s = float(m.group(1)), float(m.group(2))
            elif m := SENDER_JOINED.fullmatch(line):
                fig.sender_stop_s = int(m.group(1)) / 1000
        fig.unavailable = any(json.loads(line).get("error") == "ProviderUnavailable"
                              for line in run.backend.lines if line.startswith('{"error"'))
        fig.audio_file_s = run.saved_audio_s()
        if audio_format == "wav" and run.saved_audio():
            fig.bytes_past_header = wav_bytes_past_header(run.saved_audio())
        numbers = run.recorded_numbers() if audio_format == "wav" else None
        recorded = None if numbers is None else runs(numbers)
        fig.saved = recorded is not None or (audio_format != "wav" and fig.audio_file_s is not None)
        received = [r for c in conns for r in message_runs(c.binaries())]
        fig.received_s = sum(b - a for a, b in received) / run.rate
        if left_numbers is not None:
            # What the provider got that the recording left under its own name lacks.
            fig.left_lacks_s = tally(received, runs(left_numbers))[0] / run.rate
        if recorded:
            fig.recorded_s = sum(b - a for a, b in recorded) / run.rate
            numbered_missing, twice = tally(recorded, received)
            missing = unreached(numbers, [c.binaries() for c in conns])
            fig.missing_s, fig.twice_s = missing / run.rate, twice / run.rate
            fig.missing_silence_s = (missing - numbered_missing) / run.rate
            first, last = recorded[0][0], recorded[-1][1] - 1
            fig.silence_s = numbers[numbers.index(first):numbers.index(last) + 1].count(0) / run.rate
            gaps, repeated = recording_faults(recorded)
            fig.repeated_s = repeated / run.rate
            heard = run.heard_numbers()
            if heard is not None:
                heard = runs(heard)
                fig.unplayed_s = recording_faults(heard)[0] / run.rate
                gaps = left_out(recorded, heard)
            fig.gaps_s = gaps / run.rate
            placed = placed_runs(numbers)
            fig.caption_error_ms, fig.captions_checked = caption_errors(run, conns, placed, fig.caption_misses)
            fig.span_start_error_ms, fig.span_overlong_ms, fig.spans_checked = span_errors(run, conns, placed)
            fig.joined_skips_ms = joined_skips_ms(run, conns, placed)
            _, later = run.caption(lambda t: t == " c1s0", 0)
            second = message_runs(conns[1].binaries()) if len(conns) > 1 else []
            if second:
                fig.second_first_frame = second[0][0]
            if later is not None and second:
                fig.caption_ms = later["finalized_added"][0]["start_ms"]
                before = place_of(placed, second[0][0])
                if before is not None:
                    fig.expected_caption_ms = before * 1000 // run.rate + 100
    return fig


class Case:
    """One case of a side-by-side run: outage()'s `fault` and options, and
    `store_s`, the capture store's (and the file run's hand-off's) length."""

    def __init__(self, name, fault, store_s=None, source="microphone", **run):
        self.name = name
        self.fault = fault
        self.source = source
        self.run = dict(run, env={"TIRSANO_SESSION_AUDIO_PREBUFFER_SECONDS": str(store_s)} if store_s else None)

    def figures(self, observe_s=60):
        return outage(self.source, self.fault, observe_s=observe_s, **self.run)


class MemorySamples:
    """The resident memory of a process by kind, sampled four times a second
    until stopped."""

    def __init__(self, pid):
        self.samples = []  # (monotonic time, {kind: KiB})
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(pid,), daemon=True)
        self._thread.start()

    def _run(self, pid):
        while not self._done.is_set():
            kib = resident_kib(pid)
            if kib is not None:
                self.samples.append((time.monotonic(), kib))
            self._done.wait(0.25)

    def stop(self):
        self._done.set()
        self._thread.join(timeout=5)

    def growth_between(self, settled_at, until, kinds):
        """The most the memory of `kinds` grew from its first sample at
        `settled_at` or later, up to `until`; none without one."""
        inside = [sum(kib[k] for k in kinds) for at, kib in self.samples if settled_at <= at <= until]
        return max(inside) - inside[0] if inside else None


def files_and_sizes(folder):
    """{name: bytes} of the files in `folder`."""
    found = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        try:
            found[name] = os.path.getsize(os.path.join(folder, name))
        except OSError:
            pass
    return found


def longest_gap(times, start, end):
    """The longest time in [start, end] without one of `times`."""
    inside = [start] + [t for t in times if start < t < end] + [end]
    return max(b - a for a, b in zip(inside, inside[1:]))


def run_side_by_side(cases, run_case, tag):
    """Figures of every case, run at once, by name; a case this machine
    cannot run gives its Unavailable instead."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = {c.name: pool.submit(run_case, c) for c in cases}
        results = {}
        for name, f in futures.items():
            try:
                results[name] = f.result()
            except Unavailable as e:
                results[name] = e
    for name, fig in results.items():
        print(f"[{tag}] {name}: {fig if isinstance(fig, Exception) else fig.brief()}")
    return results


def still_queued_s(run):
    """The live audio a link may still hold queued when a run stops: the
    sender's TCP buffer, capped at `link_buffer`, and with a limit of `kbit`
    (of the run's options) the rate limit's queue. A stop does not wait for
    the last connection's end, so that audio, not acknowledged then, is told
    as never reached, though the provider reads it as the connection closes
    or its route comes back (measured on two busy cores: up to 0.97 s more
    told than missed of the 2.5 s this allows at 700 kbit/s; 0.59 s of the
    1.49 s a 256 KiB buffer holds after a route came back)."""
    queued = run.get("link_buffer") or 0
    if run.get("kbit"):
        queued += run["kbit"] * 1000 / 8 * RATE_LIMIT_LATENCY_S
    return queued / (LIVE_RATE * CHANNELS * 2)


def saved_in_time(fig):
    """The last lines of standard error of a case that saved within the
    stop's bound; a case this machine could not run is skipped."""
    if isinstance(fig, Unavailable):
        pytest.skip(str(fig))
    tail = "\n".join(fig.stderr[-30:])
    assert fig.saved, tail
    assert fig.stop_s is not None and fig.stop_s <= STOP_LIMIT_S, (fig.stop_s, tail)
    return tail


# Lines tell tenths of seconds.
LACKS_WITHIN_S = 2 * 0.15
# At the stop, what was captured after the last send is the session's and
# never the provider's: with every call of the engine traced on two busy
# cores, 0.46 s was measured.
CAPTURED_PAST_LAST_SEND_S = 1.0


NEVER_REACHED_ANY = re.compile(r"\[audio\] ([0-9.]+) s of captured audio never reached the provider")


def never_reached_s(fig):
    """The seconds the lines say the provider never got."""
    return sum(float(m.group(1)) for line in fig.stderr if (m := NEVER_REACHED_ANY.match(line)))


# How far the recording may run ahead of the provider: what capture had
# handed on and the sender had not yet sent when the hold came in place
# (measured on two busy cores: up to 0.73 s, with the live AAC encoder).
CAPTURE_LEAD_S = 1.5


def assert_lacks_the_rest(fig):
    """What the stop's line says the recording lacks is the rest of the
    session's audio: the session's is what the provider got and what the
    lines say it never got, and the recording holds no more than there was
    when the hold came in place. Audio, not time: strace, stopping each call
    of the engine, left it 7 s of audio in 22 s on two busy cores, and a
    sender it slowed left 0.6 s unsent at the stop."""
    session_s = fig.received_s + never_reached_s(fig)
    # The case went on past the hold: there is a rest to lack.
    assert fig.had_s is not None and session_s - fig.had_s > CAPTURE_LEAD_S, (session_s, fig.brief())
    assert fig.lacks_s is not None and fig.lacks_s > 0 and fig.holds_s is not None, fig.brief()
    assert -LACKS_WITHIN_S <= fig.holds_s + fig.lacks_s - session_s <= LACKS_WITHIN_S + CAPTURED_PAST_LAST_SEND_S, \
        (session_s, fig.brief())
    assert fig.holds_s <= fig.had_s + CAPTURE_LEAD_S, (session_s, fig.brief())


def assert_every_frame_once(fig):
    """The recording holds each frame once, in order, and of live input
    every frame the sound server delivered inside it: under load the server
    itself leaves some out (up to 0.19 s in a case was measured), which a
    witness beside the engine hears too."""
    assert fig.gaps_s == 0 and fig.repeated_s == 0, fig.brief()


def as_long_as_captured(fig):
    """The saved audio lasts as long as the run captured: at least from the
    provider's first audio to the stop, and never past the exit. The
    process's start would not do: on a busy machine audio comes seconds
    after it."""
    return (fig.capture_s is not None and fig.audio_file_s is not None
            and fig.capture_s - AAC_PADDING_S <= fig.audio_file_s <= fig.run_s + fig.stop_s + AAC_PADDING_S)
