"""A sound server that stops answering holds nothing: a stop while the
private PulseAudio server is frozen (SIGSTOP) still saves the session with
the audio captured before the freeze, and a server that accepts clients and
never answers one is an error within 10 s, or ends at once at a stop."""
import json
import os
import signal
import threading
import time

import pytest

from backend_proc import BackendHome
from fake_provider import token
from pulse_server import SilentSoundServer, have_pulseaudio
from transcribe_rig import Rig, audio_seconds, live_script, noise_wav

TAP_BIN = os.environ.get("TIRSANO_AUDIO_TAP_BIN", "")
NEEDS_TAP = pytest.mark.skipif(not TAP_BIN, reason="tirsano-audio-tap not built")
pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]

SILENT = "the sound server did not answer within 10 s"
STOPPED = "stopped while waiting for the sound server"
# From a stop to the exit, whatever the sound server does.
STOP_BOUND_S = 20


@pytest.mark.parametrize("source,then", [
    ("microphone", None),
    pytest.param("combined", None, marks=NEEDS_TAP),
    # A signal while the stop waits for the frozen device ends that wait.
    ("microphone", signal.SIGTERM),
])
def test_a_stop_while_the_server_is_frozen_saves_what_was_captured(pulse, tmp_path, source, then):
    player = pulse.play(noise_wav(str(tmp_path / "noise.wav")), "tirsano_spk")
    r = Rig(scripts=[live_script(token("One.", 100, 300))])
    try:
        b = r.start(["--input-source", source, "--record-audio", "--save-transcription"], **pulse.env(),
                    TIRSANO_AUDIO_TAP_PATH=TAP_BIN or None)
        conn = r.provider.wait_connections(1, timeout=20)
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=30)
        time.sleep(0.5)
        pulse.freeze()
        time.sleep(0.5)
        started = time.monotonic()
        b.send("__STOP__")
        if then is not None:
            time.sleep(0.5)
            b.proc.send_signal(then)
        assert b.wait_exit(STOP_BOUND_S + 10) == 0
        elapsed = time.monotonic() - started

        assert elapsed < STOP_BOUND_S, (elapsed, b.stderr_lines)
        left = [l for l in b.stderr_lines if l.startswith("[audio] ") and ("left behind" in l or "cut short" in l)]
        assert left == ["[audio] the wait for the device to stop was cut short by a later stop" if then is not None
                        else "[audio] the sound server did not answer within 2 s: the device is left behind"], \
            b.stderr_lines

        _, chunks, saves_list, files = r.saved()
        assert [c["text"] for c in chunks] == ["One."]
        assert len(saves_list) == 1 and saves_list[0]["text_file"] in files
        audio = saves_list[0]["audio_file"]
        assert audio in files
        req = json.loads(conn.texts()[0])
        sent = len(conn.audio()) / (req["sample_rate"] * req["num_channels"] * 2)
        assert sent > 1.0
        # Everything sent before the freeze is in the saved audio.
        assert audio_seconds(os.path.join(r.saves_dir, audio)) >= sent - 0.3
    finally:
        player.kill()
        player.wait(timeout=5)
        r.close()


def test_a_second_stop_at_once_says_nothing_false_of_a_healthy_server(pulse, tmp_path):
    """Two stops in one write: the second is there before the device's stop
    is asked, so that wait ends at once, and what is told is that a later
    stop cut it, not that the (healthy) sound server did not answer."""
    player = pulse.play(noise_wav(str(tmp_path / "noise.wav")), "tirsano_spk")
    r = Rig(scripts=[live_script(token("One.", 100, 300))])
    try:
        b = r.start(["--input-source", "microphone", "--record-audio", "--save-transcription"], **pulse.env())
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=30)
        started = time.monotonic()
        b.send("__STOP__\n__STOP__")
        assert b.wait_exit(STOP_BOUND_S + 10) == 0
        assert time.monotonic() - started < STOP_BOUND_S
        told = [l for l in b.stderr_lines
                if l.startswith("[audio] ") and ("left behind" in l or "answer" in l or "cut short" in l)]
        # Nothing, if the device had stopped before the second stop came.
        assert told in ([], ["[audio] the wait for the device to stop was cut short by a later stop"]), told
        _, chunks, saves_list, files = r.saved()
        assert [c["text"] for c in chunks] == ["One."]
        assert saves_list[0]["audio_file"] in files
    finally:
        player.kill()
        player.wait(timeout=5)
        r.close()


def test_audio_test_ends_soon_after_an_interrupt_while_the_server_is_frozen(pulse, tmp_path):
    player = pulse.play(noise_wav(str(tmp_path / "noise.wav")), "tirsano_spk")
    home = BackendHome()
    try:
        live = home.start(["audio-test", "--input-source", "microphone"], **pulse.env())
        live.wait_for(lambda l: l["value"] > 0.1, timeout=20)
        pulse.freeze()
        time.sleep(0.5)
        started = time.monotonic()
        live.proc.send_signal(signal.SIGINT)
        assert live.wait_exit(15) == 0
        elapsed = time.monotonic() - started
    finally:
        player.kill()
        player.wait(timeout=5)
        home.cleanup()
    assert elapsed < 5, elapsed
    assert not [l for l in live.stderr_lines if l.startswith("{")], live.stderr_lines


# A server that never answers: each case runs beside the others (they all
# wait on the same silence). `stop_after`: what ends the run 1 s in, if
# anything; `bound`: seconds from the start, or from that stop, to the exit.
SILENT_CASES = [
    # args, stop_after, bound, status, stdout lines, stderr holds
    (["list-audio-devices"], None, 20, 1, [{"ok": False, "error": SILENT}], None),
    (["transcribe", "--input-source", "microphone"], None, 20, 0,
     [{"error": "AudioDeviceError", "message": "Failed to open audio device: " + SILENT}],
     "Error finding audio device: " + SILENT),
    (["translate", "--input-source", "combined", "--translation-target-language", "de"], None, 20, 0,
     [{"error": "AudioDeviceError", "message": "Failed to open computer and microphone audio: " + SILENT}],
     "Error finding combined audio devices: " + SILENT),
    # A stop while the server is asked still ends in a save, as it would a
    # moment later.
    (["transcribe", "--input-source", "microphone", "--save-transcription"], "__STOP__", 5, 0, [],
     "[audio] " + STOPPED),
    (["transcribe", "--input-source", "computer", "--save-transcription"], signal.SIGTERM, 5, 0, [],
     "[audio] " + STOPPED),
    (["audio-test", "--input-source", "microphone"], None, 20, 0, [], json.dumps({"error": SILENT})),
    (["audio-test", "--input-source", "microphone"], signal.SIGINT, 5, 1, [], "[backend] fatal: " + STOPPED),
]


def test_a_server_that_never_answers_is_told_within_its_bound():
    server = SilentSoundServer()
    home = BackendHome()
    outcomes = [None] * len(SILENT_CASES)
    saves_dir = os.path.join(home.appdata, "tirsano", "saves")
    saved = []

    def run(i, args, stop_after, bound):
        live = home.start(args, **server.env())
        try:
            started = time.monotonic()
            if stop_after is not None:
                time.sleep(1)
                if stop_after == "__STOP__":
                    live.send(stop_after)
                else:
                    live.proc.send_signal(stop_after)
                started = time.monotonic()
            status = live.wait_exit(bound + 30)
            outcomes[i] = (status, time.monotonic() - started, live)
        finally:
            live.kill()

    threads = [threading.Thread(target=run, args=(i, c[0], c[1], c[2])) for i, c in enumerate(SILENT_CASES)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        with open(os.path.join(saves_dir, "saves_list.json"), encoding="utf-8") as f:
            saved = [os.path.isfile(os.path.join(saves_dir, e["text_file"])) for e in json.load(f)]
    finally:
        server.stop()
        home.cleanup()

    for (args, stop_after, bound, status, stdout, stderr_holds), outcome in zip(SILENT_CASES, outcomes):
        assert outcome is not None, args
        got_status, elapsed, live = outcome
        case = (args, stop_after, live.lines, live.stderr_lines)
        assert got_status == status, case
        assert elapsed < bound, (elapsed, case)
        assert live.json_lines() == stdout, case
        if stderr_holds is not None:
            assert stderr_holds in live.stderr_lines, case
    # The two stopped runs' sessions, each listed with its transcript.
    assert saved == [True, True], saved


def test_a_server_that_is_gone_is_answered_at_once(tmp_path):
    home = BackendHome()
    try:
        started = time.monotonic()
        r = home.run(["list-audio-devices"], timeout=30, PULSE_SERVER="unix:" + str(tmp_path / "none"),
                     XDG_RUNTIME_DIR=str(tmp_path), HOME=str(tmp_path))
        elapsed = time.monotonic() - started
    finally:
        home.cleanup()
    assert r.returncode == 0, r
    assert json.loads(r.stdout)["ok"] is True
    assert elapsed < 5, elapsed
