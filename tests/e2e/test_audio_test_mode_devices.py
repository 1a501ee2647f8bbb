"""audio-test on real devices: PortAudio reaching a private sound server
through ALSA's plug-in, and the computer's sound through the real tap helper."""
import json
import math
import os
import signal
import struct
import time
import wave

import pytest

from backend_proc import BACKEND_BIN
from pulse_server import PulseServer, have_pulseaudio

pytestmark = pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")
TAP_BIN = os.environ.get("TIRSANO_AUDIO_TAP_BIN", "")


@pytest.fixture
def server():
    s = PulseServer(sinks=(("tirsano_spk", "Speakers", 48000),))
    yield s
    s.stop()


def tone(path, seconds=20, amplitude=4000, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(amplitude * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(rate * seconds)))


def levels_while_playing(home, server, tmp_path, args, **env):
    wav = str(tmp_path / "tone.wav")
    tone(wav)
    player = server.play(wav, "tirsano_spk")
    live = home.start(["audio-test", *args], **server.env(), **env)
    try:
        live.wait_for(lambda l: l["value"] > 0.1, timeout=20)
    finally:
        live.proc.send_signal(signal.SIGINT)
        status = live.wait_exit(15)
        player.terminate()
        player.wait(timeout=5)
    assert status == 0, live.stderr_lines
    values = [l["value"] for l in live.json_lines()]
    assert all(0.0 <= v <= 1.0 for v in values)
    assert not [l for l in live.stderr_lines if l.startswith("{")], live.stderr_lines
    return values, live


def test_microphone_levels_from_a_null_sink_monitor(home, server, tmp_path):
    # The default source is the sink's monitor, so the tone is the "microphone".
    server.pactl("set-default-source", "tirsano_spk.monitor")
    values, _ = levels_while_playing(home, server, tmp_path, ["--input-source", "microphone"])
    # A sine of amplitude 4000 has an RMS near 2828, a level near 0.345.
    assert any(0.25 < v < 0.45 for v in values), values


@pytest.mark.skipif(not TAP_BIN, reason="tirsano-audio-tap is not built")
@pytest.mark.parametrize("found_by", ["TIRSANO_AUDIO_TAP_PATH", "build layout"])
def test_computer_levels_through_the_real_tap_helper(home, server, tmp_path, found_by):
    server.pactl("set-default-sink", "tirsano_spk")
    if found_by == "build layout":
        # The program where the build put it: with nothing set, the helper is
        # found one level above its folder, as in the shipped layout.
        home.binary = BACKEND_BIN
        tap_path = ""
    else:
        tap_path = TAP_BIN
    values, live = levels_while_playing(home, server, tmp_path, ["--input-source", "computer"],
                                        TIRSANO_AUDIO_TAP_PATH=tap_path)
    assert any(v > 0.1 for v in values), values
    assert any(l.startswith("[audio-tap] ") for l in live.stderr_lines), live.stderr_lines


def test_interrupt_ends_a_read_that_waits_for_a_silent_source(home, server, tmp_path):
    # A pipe source nobody writes to delivers no frames, so the hardware read
    # waits; the interrupt must still end the meter at once.
    fifo = str(tmp_path / "quiet.fifo")
    server.pactl("load-module", "module-pipe-source", "source_name=tirsano_quiet", f"file={fifo}",
                 "format=s16le", "rate=48000", "channels=1")
    server.pactl("set-default-source", "tirsano_quiet")
    live = home.start(["audio-test", "--input-source", "microphone"], **server.env())
    deadline = time.monotonic() + 20  # until the meter records from the source
    while not server.pactl("list", "short", "source-outputs").stdout.strip() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    assert live.proc.poll() is None
    started = time.monotonic()
    live.proc.send_signal(signal.SIGINT)
    assert live.wait_exit(10) == 0
    assert time.monotonic() - started < 5.0
    assert live.lines == [] and live.stderr_lines == []
