"""Live input through a private PulseAudio server, in both streaming modes: a
microphone that is a null sink's monitor, the computer's sound through the
real tirsano-audio-tap, and both combined; a live pause and resume with their
pause-state lines, the spoken transcript carried into the next start request,
the captured audio sent once and only once."""
import array
import hashlib
import json
import os
import time

import pytest

from fake_provider import token
from pulse_server import have_pulseaudio
from transcribe_rig import Rig, live_script, noise_wav

TAP_BIN = os.environ.get("TIRSANO_AUDIO_TAP_BIN", "")
pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]


def pause_states(backend):
    return [json.loads(l) for l in backend.lines if l.startswith('{"event": "pause_state"')]


def translated(text):
    return token(text, 100, 300, language="de", translation_status="translation")


NEEDS_TAP = pytest.mark.skipif(not TAP_BIN, reason="tirsano-audio-tap not built")
TRANSLATION = {"type": "one_way", "target_language": "de", "source_languages": ["*"]}


@pytest.mark.parametrize("mode,source", [
    ("transcribe", "microphone"),
    pytest.param("transcribe", "computer", marks=NEEDS_TAP),
    pytest.param("transcribe", "combined", marks=NEEDS_TAP),
    ("translate", "microphone"),
])
def test_live_capture_with_pause_and_resume(pulse, tmp_path, mode, source):
    wav = noise_wav(str(tmp_path / "noise.wav"))
    player = pulse.play(wav, "tirsano_spk")
    translating = mode == "translate"
    first = [token("One.", 100, 300)] + ([translated("Eins.")] if translating else [])
    second = [token(" two", 100, 300)] + ([translated(" zwei")] if translating else [])
    r = Rig(scripts=[live_script(*first), live_script(*second)], mode=mode)
    flags = ["--enable-translation", "--translation-target-language", "de"] if translating else []
    try:
        b = r.start(["--input-source", source, *flags], **pulse.env(), TIRSANO_AUDIO_TAP_PATH=TAP_BIN or None)
        c0 = r.provider.wait_connections(1, timeout=20)
        b.wait_for(lambda e: e.get("live_final_token_total") == len(first), timeout=20)
        b.send("LIVE_PAUSE")
        b.wait_for(lambda e: e.get("state") == "paused", timeout=30)
        assert c0.done.wait(10)
        time.sleep(0.5)
        b.send("LIVE_RESUME")
        c1 = r.provider.wait_connections(2, timeout=20)
        b.wait_for(lambda e: e.get("live_final_token_total") == len(first) + len(second), timeout=20)
        started = time.monotonic()
        assert r.stop_and_wait(timeout=20) == 0
        assert time.monotonic() - started < 8
    finally:
        player.terminate()
        player.wait(timeout=5)
        r.close()

    assert [(p["state"], p.get("reason")) for p in pause_states(b)] == \
        [("pausing", None), ("paused", None), ("resuming", None), ("active", None)]
    assert all(list(p) == ["event", "state"] for p in pause_states(b))

    req, req1 = json.loads(c0.texts()[0]), json.loads(c1.texts()[0])
    assert req1["sample_rate"] == req["sample_rate"]
    assert req.get("translation") == req1.get("translation") == (TRANSLATION if translating else None)
    assert "context" not in req
    assert req1["context"] == {"text": "Recent conversation transcript:\nOne."}
    if source == "combined":
        assert req["num_channels"] == 2
    assert req["sample_rate"] in (16000, 44100, 48000)
    frame = 2 * req["num_channels"]

    # The first connection's audio all precedes its end-of-audio message.
    kinds = [(k, p) for _, k, p in c0.frames]
    end = kinds.index(("text", ""))
    assert all(k == "binary" for k, _ in kinds[1:end]) and all(k == "text" for k, _ in kinds[end:])

    # Captured audio, sent once: no chunk of sound appears twice, and every
    # chunk holds whole frames.
    chunks = c0.binaries() + c1.binaries()
    assert all(len(c) % frame == 0 and c for c in chunks)
    loud = [c for c in chunks if max(abs(v) for v in array.array("h", c)) > 1000]
    assert len(loud) > len(chunks) // 2, "the noise did not reach the capture"
    digests = [hashlib.sha256(c).digest() for c in loud]
    assert len(set(digests)) == len(digests)

    deltas = [json.loads(l) for l in r.deltas()]
    assert [[t["text"] for t in d["finalized_added"]] for d in deltas] == \
        [[t["text"] for t in first], [t["text"] for t in second]]
    # The audio clock counted exactly what reached the provider before the
    # resume: the second connection's times start there (decoder bias 0, as
    # the first answer came well after its audio).
    base_ms = (len(c0.audio()) // frame) * 1000 // req["sample_rate"]
    assert deltas[0]["finalized_added"][0]["start_ms"] == 100
    assert deltas[1]["finalized_added"][0]["start_ms"] == base_ms + 100
