"""The live AAC encoder takes a capture backlog delivered at once: the tap
helper, frozen for 5 s while the sound server goes on recording, hands the
whole backlog over when it comes back; the run sends it, records it, and the
session keeps the encoded file, holding all of it."""
import json
import os
import signal
import time

import pytest

from backend_proc import children
from fake_provider import token
from pulse_server import have_pulseaudio
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, audio_seconds, live_script, noise_wav

TAP_BIN = os.environ.get("TIRSANO_AUDIO_TAP_BIN", "")
pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed"),
              pytest.mark.skipif(not TAP_BIN, reason="tirsano-audio-tap not built")]

FREEZE_S = 5


def tap_helper_of(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for child in children(pid):
            try:
                if os.path.basename(os.readlink(f"/proc/{child}/exe")) == os.path.basename(TAP_BIN):
                    return child
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError("the tap helper did not start")


def test_a_backlog_delivered_at_once_keeps_the_encoded_file(rigs, pulse, tmp_path):
    r = Rig(scripts=[live_script(token("One.", 100, 300))])
    rigs.append(r)
    player = pulse.play(noise_wav(str(tmp_path / "noise.wav")), "tirsano_spk")
    try:
        b = r.start(["--input-source", "computer", "--record-audio", "--save-transcription"], **pulse.env(),
                    TIRSANO_AUDIO_TAP_PATH=TAP_BIN, FFMPEG_PATH="/usr/bin/ffmpeg")
        conn = r.provider.wait_connections(1, timeout=20)
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
        tap = tap_helper_of(b.proc.pid)
        os.kill(tap, signal.SIGSTOP)
        try:
            time.sleep(FREEZE_S)
            frozen_len = conn.audio_len
        finally:
            os.kill(tap, signal.SIGCONT)
        resumed = time.monotonic()
        req = json.loads(conn.texts()[0])
        bytes_per_s = req["sample_rate"] * req["num_channels"] * 2
        # The backlog came at once: most of the freeze, soon after the resume.
        deadline = resumed + 5
        while conn.audio_len < frozen_len + 0.8 * FREEZE_S * bytes_per_s and time.monotonic() < deadline:
            time.sleep(0.02)
        assert conn.audio_len - frozen_len >= 0.8 * FREEZE_S * bytes_per_s
        # Sent as it was captured, it would take 4 s.
        assert time.monotonic() - resumed < 3
        time.sleep(0.5)
        assert r.stop_and_wait(timeout=20) == 0
    finally:
        player.terminate()
        player.wait(timeout=5)

    assert not [l for l in b.stderr_lines if "live audio encoder" in l or "Live AAC" in l], b.stderr_lines
    _, _, saves_list, files = r.saved()
    audio = saves_list[0]["audio_file"]
    assert audio.endswith(".m4a")
    assert [f for f in files if f.endswith((".wav", ".m4a"))] == [audio]
    # It holds everything sent, the backlog included.
    sent_s = conn.audio_len / bytes_per_s
    assert abs(audio_seconds(os.path.join(r.saves_dir, audio)) - sent_s) < 0.3, sent_s
