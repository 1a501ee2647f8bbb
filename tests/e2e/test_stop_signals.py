"""SIGINT, SIGTERM and SIGHUP stop a run as "__STOP__" does: mid-run (the
live recording moved into the saved session), and in each wait on a peer (a
session answer that never comes, a provider opening that never answers, the
wait before a reconnect), which the signal ends at once. The session is
saved and no error line is printed."""
import os
import signal
import time

import pytest

from fake_cloud import Answer
from fake_provider import token
from raw_cloud import RawCloud, Silent
from raw_provider import RawProvider
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 100, 300, speaker="1")
# A wait the signal must cut short ends well before its own deadline (the
# shortest here is the 4 s reconnect wait).
PROMPT_EXIT_S = 3
STOP_TO_EXIT_S = 20


def stop_line(sig):
    return "Interrupted by user." if sig == signal.SIGINT else f"[shutdown] stop requested by {sig.name}"


def signal_and_wait(backend, sig, bound_s):
    backend.proc.send_signal(sig)
    sent = time.monotonic()
    assert backend.wait_exit(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - sent < bound_s


def assert_saved_quietly(rig, backend, sig, texts):
    _, chunks, saves_list, files = rig.saved()
    assert [c["text"] for c in chunks] == texts
    assert [e["text_file"] for e in saves_list] == [f for f in files if f.startswith("processed_transcription_")
                                                   and f.endswith(".json")]
    assert stop_line(sig) in backend.stderr_lines
    assert not [l for l in backend.lines if l.startswith('{"error"')]
    return saves_list, files


@pytest.fixture
def wav(tmp_path):
    # Longer than any case runs: the run ends by the signal.
    return write_wav(str(tmp_path / "a.wav"), pcm_tone(30000))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_mid_run_saves_the_session_with_its_live_recording(rigs, wav, sig):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription", "--record-audio"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    signal_and_wait(b, sig, STOP_TO_EXIT_S)
    (entry,), files = assert_saved_quietly(r, b, sig, ["Hello"])
    assert entry["audio_file"].endswith(".m4a") and entry["audio_file"] in files
    assert not [f for f in files if f.startswith("streaming_audio_")]


def hung_session(wav):
    r = Rig(scripts=[caption_once([HELLO])], cloud_class=RawCloud)
    r.cloud.script("/session", Silent())
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    r.cloud.wait_requests("/session", 1, timeout=15)
    return r, b


def opening_never_answered(wav):
    # Reads the opening request and answers nothing.
    r = Rig(provider=RawProvider(scripts=[lambda conn: conn.hold()]).start())
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    assert r.provider.wait_connections(1, 15)
    return r, b


def reconnect_wait(wav):
    async def closes(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        await conn.send({"tokens": [HELLO]})
        await conn.close(1011, "server hiccup")

    r = Rig(scripts=[closes])
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    b.wait_for(lambda l: l.startswith("Connection closed, attempting reconnect"), stream="stderr")
    return r, b


@pytest.mark.parametrize("scene,sig,texts", [
    (hung_session, signal.SIGINT, []),
    (opening_never_answered, signal.SIGINT, []),
    (opening_never_answered, signal.SIGTERM, []),
    (reconnect_wait, signal.SIGINT, ["Hello"]),
    (reconnect_wait, signal.SIGTERM, ["Hello"]),
], ids=["SIGINT-hung-session", "SIGINT-opening", "SIGTERM-opening", "SIGINT-reconnect-wait",
        "SIGTERM-reconnect-wait"])
def test_a_signal_ends_a_wait_at_once(rigs, wav, scene, sig, texts):
    r, b = scene(wav)
    rigs.append(r)
    time.sleep(0.5)  # well into the wait
    signal_and_wait(b, sig, PROMPT_EXIT_S)
    assert_saved_quietly(r, b, sig, texts)
    if scene is reconnect_wait:
        assert len(r.provider.connections) == 1


def test_a_signal_stop_leaves_the_ai_step_its_time(rigs, wav):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    r.cloud.script("/ai/saved-session/summary",
                   Answer(200, {"title": "Greeting", "summary": "Hello.", "provider": "p", "model": "m"},
                          delay_s=1.5))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription",
                 "--generate-ai-save-metadata"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    b.proc.send_signal(signal.SIGTERM)
    assert b.wait_exit(STOP_TO_EXIT_S) == 0
    (entry,), _ = assert_saved_quietly(r, b, signal.SIGTERM, ["Hello"])
    assert entry["ai_title"] == "Greeting"
