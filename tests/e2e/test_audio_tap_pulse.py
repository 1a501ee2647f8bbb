"""The audio tap helper on this system's real sound server: a private
PulseAudio server with null sinks, a WAV file played into the default sink,
and the helper's PCM checked for the tone at the requested format."""
import math
import os
import signal
import struct
import time
import wave

import pytest

import audio_tap_proc as tap
from pulse_server import PulseServer, have_pulseaudio

pytestmark = [pytest.mark.skipif(not tap.TAP_BIN, reason="tirsano-audio-tap not built"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio not installed")]

SINKS = (("tirsano_a", "Café/Speakers", 48000), ("tirsano_b", "Desk", 44100))


@pytest.fixture
def pulse():
    server = PulseServer(SINKS)
    try:
        yield server
    finally:
        server.stop()


def write_tone(path, hz, seconds, rate=48000, amplitude=0.5):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(rate * seconds)):
            v = int(round(amplitude * 32767 * math.sin(2 * math.pi * hz * i / rate)))
            frames += struct.pack("<hh", v, v)
        w.writeframes(bytes(frames))


def tone_window(cap, start, samples_needed, min_rms):
    """Waits until the newest `samples_needed` samples after byte `start` hold
    a loud tone and returns them as they were then (the tone may end later)."""
    seen = {}

    def loud(c):
        values = tap.samples(c.pcm[start:])
        if len(values) < 2 * samples_needed or tap.rms(values[-samples_needed:]) < min_rms:
            return False
        seen["window"] = values[-samples_needed:]
        return True

    assert cap.wait_for(loud, 20), tap.rms(tap.samples(cap.pcm[start:])[-samples_needed:])
    return seen["window"]


class Playing:
    """Plays a file into a sink for the length of a `with` block."""

    def __init__(self, pulse, wav, sink):
        self.player = pulse.play(wav, sink)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.player.kill()
        self.player.wait(timeout=5)


def helper_env(pulse):
    return tap.base_env(**pulse.env())


def test_info_reports_the_default_sink(pulse):
    r = tap.run(["info"], env=helper_env(pulse))
    assert r.returncode == 0
    assert r.stdout.decode("utf-8") == ('{"ok":true,"outputDevice":"Café\\/Speakers","outputDeviceUID":"tirsano_a",'
                                        '"permission":"unknown","sampleRate":48000,"tapSupported":true}\n')


def test_played_wav_comes_out_as_pcm_at_the_requested_format(pulse, tmp_path):
    wav = os.path.join(str(tmp_path), "tone.wav")
    write_tone(wav, 440, 10)
    cap = tap.Capture(["capture", "--rate", "16000", "--channels", "1"], helper_env(pulse))
    try:
        assert cap.wait_line("capturing output=", 10), cap.stderr_lines
        assert cap.stderr_lines[0] == '[audio-tap] capturing output="Café/Speakers" tap=48000Hz/2ch out=16000Hz/1ch'
        with Playing(pulse, wav, "tirsano_a"):
            # Two seconds of 16 kHz mono that hold the tone, whole.
            tone = tone_window(cap, 0, 32000, 11000)
            # The server's pieces, put together into chunks, come out whole:
            # as many bytes as the time they took.
            start, before = time.monotonic(), cap.bytes_now()
            time.sleep(3)
            rate = (cap.bytes_now() - before) / (time.monotonic() - start)
        cap.proc.send_signal(signal.SIGTERM)
        assert cap.finish() == 0
    finally:
        cap.kill()
    assert len(cap.pcm) % 2 == 0
    assert rate == pytest.approx(16000 * 2, rel=0.05)
    assert max(abs(v) for v in tone) == pytest.approx(16384, abs=600)
    assert tap.rms(tone) == pytest.approx(16384 / math.sqrt(2), rel=0.05)
    # A starved sound server drops a few samples on a loaded machine; a wrong
    # rate conversion (44.1 vs 48 kHz, or a factor of two) is still far outside.
    assert tap.zero_crossing_hz(tone, 16000) == pytest.approx(440, abs=15)
    assert len(cap.stderr_lines) == 1


def test_switching_the_default_sink_restarts_capture(pulse, tmp_path):
    wav = os.path.join(str(tmp_path), "tone_b.wav")
    write_tone(wav, 1000, 10, rate=44100)
    cap = tap.Capture(["capture", "--rate", "16000", "--channels", "2"], helper_env(pulse))
    try:
        assert cap.wait_line("capturing output=", 10), cap.stderr_lines
        pulse.pactl("set-default-sink", "tirsano_b")
        assert cap.wait_line("capturing output=", 10, count=2), cap.stderr_lines
        assert cap.stderr_lines[1:3] == [
            "[audio-tap] default output device changed; restarting capture",
            '[audio-tap] capturing output="Desk" tap=44100Hz/2ch out=16000Hz/2ch']
        start = cap.bytes_now()
        # Capture now hears sink B: its 1 kHz tone arrives in stereo.
        with Playing(pulse, wav, "tirsano_b"):
            after = tone_window(cap, start, 32000, 11000)
        cap.proc.send_signal(signal.SIGTERM)
        assert cap.finish() == 0
    finally:
        cap.kill()
    left, right = after[0::2], after[1::2]
    assert list(left) == list(right)
    assert tap.zero_crossing_hz(left, 16000) == pytest.approx(1000, abs=5)


def test_losing_the_server_ends_capture_with_status_3(pulse):
    cap = tap.Capture(["capture", "--rate", "16000", "--channels", "1"], helper_env(pulse))
    try:
        assert cap.wait_line("capturing output=", 10), cap.stderr_lines
        pulse.proc.terminate()
        pulse.proc.wait(timeout=10)
        assert cap.finish(timeout=15) == 3
    finally:
        cap.kill()
    assert cap.stderr_lines[-2] == "[audio-tap] default output device changed; restarting capture"
    assert cap.stderr_lines[-1].startswith("[audio-tap] Reading property 1682929012 failed (OSStatus ")


def test_without_a_server_info_has_no_device_and_capture_fails(tmp_path):
    env = tap.base_env(PULSE_SERVER="unix:" + os.path.join(str(tmp_path), "absent"),
                       PULSE_RUNTIME_PATH=str(tmp_path), HOME=str(tmp_path), XDG_RUNTIME_DIR=str(tmp_path))
    r = tap.run(["info"], env=env)
    assert r.returncode == 0
    assert r.stdout.decode() == '{"ok":true,"permission":"unknown","tapSupported":true}\n'
    r = tap.run(["capture"], env=env)
    assert r.returncode == 3
    assert r.stderr.decode() == "[audio-tap] Reading property 1682929012 failed (OSStatus 1937010544)\n"
