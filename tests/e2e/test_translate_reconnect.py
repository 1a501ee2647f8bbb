"""Translate-mode provider connections that end: a close whose reconnect
carries the spoken transcript into the next start request, provider error
codes (fatal and retryable), and a provider that drops the connection again
and again while the file keeps playing."""
import array
import json
import os
import random

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import caption_once, provider_error, Rig, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

UNAVAILABLE = ("Captioning is temporarily unavailable due to a service issue on our side. "
               "Please try again later or contact support.")
TWO_WAY = {"type": "two_way", "language_a": "en", "language_b": "es"}
GOOD = token("Good", 100, 300, speaker="1")
MORNING = token(" morning.", 300, 600, speaker="1")
BUENOS = token("Buenos d\u00edas.", 100, 600, speaker="1", language="es", translation_status="translation")


def start_two_way(rigs, tmp_path, scripts, *args):
    """A two-way translation run of a 4 s tone with the provider `scripts`."""
    r = Rig(scripts=scripts, mode="translate")
    rigs.append(r)
    wav = write_wav(str(tmp_path / "talk.wav"), pcm_tone(4000))
    return r, r.start(["--input-source", "file", "--file-path", wav, "--enable-translation", "--translation-type",
                       "two_way", *args])


def test_reconnect_carries_the_spoken_transcript_and_the_translation(rigs, tmp_path):
    async def first(conn):
        await conn.start_request()
        await conn.audio_ms(900)
        await conn.send({"tokens": [GOOD, MORNING, BUENOS]})
        await conn.close(1011, "server hiccup")

    async def second(conn):
        await conn.start_request()
        await conn.audio_ms(500)
        await conn.send({"tokens": [token(" Again", 100, 300, speaker="1")]})
        await conn.wait_client_close()

    r, b = start_two_way(rigs, tmp_path, [first, second], "--context-json", json.dumps({"text": "Standup"}))
    b.wait_for(lambda e: e.get("live_final_token_total") == 4, timeout=30)
    assert r.stop_and_wait() == 0
    c0, c1 = r.provider.connections

    base = {"audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1, "model": "stt-rt-v6",
            "enable_endpoint_detection": False, "enable_speaker_diarization": False,
            "enable_language_identification": False, "language_hints": ["en"], "translation": TWO_WAY}
    assert c0.texts()[0] == json.dumps({"api_key": "provider-key-1", **base, "context": {"text": "Standup"}})
    assert c1.texts()[0] == json.dumps({"api_key": "provider-key-2", **base, "context": {
        "text": "Standup\n\nRecent conversation transcript:\nGood morning."}})
    assert "Connection closed, attempting reconnect: 1011 server hiccup" in b.stderr_lines
    report = r.cloud.of("/session")[1].body
    assert (report["rc_reason"], report["rc_attempt"], report["rc_close_code"]) == ("recv_closed_error", 1, 1011)
    # The second connection's tokens follow the first's audio on the clock.
    deltas = [json.loads(l) for l in r.deltas()]
    assert deltas[-1]["finalized_added"][0]["start_ms"] == len(c0.audio()) // 32 + 100


def test_an_end_marker_at_its_provider_time_keeps_every_held_final(rigs, tmp_path):
    # The provider counts each connection's times from 0, and leaves its
    # "<end>" markers there: on the second connection one lies far before
    # every final already shown.
    def end_marker(at):
        return token("<end>", at, at, language=None)

    async def first(conn):
        await conn.start_request()
        await conn.audio_ms(900)
        await conn.send({"tokens": [GOOD, MORNING, BUENOS]})
        await conn.send({"tokens": [end_marker(600)]})
        await conn.close(1011, "server hiccup")

    async def second(conn):
        await conn.start_request()
        await conn.audio_ms(500)
        await conn.send({"tokens": [token(" Again", 100, 300, speaker="1")]})
        await conn.send({"tokens": [end_marker(50)]})
        await conn.audio_ms(800)
        await conn.send({"tokens": [token(" And more.", 400, 700, speaker="1")]})
        await conn.wait_client_close()

    r, b = start_two_way(rigs, tmp_path, [first, second], "--enable-endpoint-detection", "--save-transcription")
    b.wait_for(lambda e: e.get("live_final_token_total") == 7, timeout=30)
    assert r.stop_and_wait() == 0
    deltas = [json.loads(l) for l in r.deltas()]
    assert [(d["kind"], d["live_final_token_total"]) for d in deltas] == \
        [("append", 3), ("append", 4), ("append", 5), ("append", 6), ("append", 7)]
    assert [t["text"] for d in deltas for t in d["finalized_added"]] == \
        ["Good", " morning.", "Buenos d\u00edas.", "<end>", " Again", "<end>", " And more."]
    _, chunks, _, _ = r.saved()
    assert [(c["language"], c["text"]) for c in chunks] == \
        [("en", "Good morning."), ("es", "Buenos d\u00edas."), ("en", "Again"), ("en", "And more.")]


@pytest.mark.parametrize("code,shown", [(401, "401"), ("402", "402")])
def test_fatal_provider_error_ends_the_run(rigs, tmp_path, code, shown):
    r = Rig(scripts=[provider_error(code, "Key refused")], mode="translate")
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(2000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--enable-translation", "--debug-raw-log"])
    assert b.wait_exit(20) == 0
    assert r.stdout_without_progress() == [json.dumps({"error": "ProviderUnavailable", "message": UNAVAILABLE})]
    assert f"Error: {code} - Key refused" in b.stderr_lines
    assert f"[provider] fatal error: Provider error {shown}: Key refused" in b.stderr_lines
    assert len(r.provider.connections) == 1
    # An error message is logged as received, and never as shown.
    logs = os.path.join(r.home.appdata, "tirsano", "logs")
    (name,) = os.listdir(logs)
    with open(os.path.join(logs, name)) as f:
        assert [json.loads(l) for l in f] == [
            {"type": "server", "data": {"error_code": code, "error_message": "Key refused"}}]


def test_retryable_provider_error_reconnects(rigs, tmp_path):
    r = Rig(scripts=[provider_error(503), caption_once([GOOD])], mode="translate")
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(3000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--enable-translation"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=30)
    assert r.stop_and_wait() == 0
    assert "[provider] retryable error; reconnecting in 1s: Provider error 503: Service busy" in b.stderr_lines
    assert [(x.body["rc_reason"], x.body["rc_attempt"]) for x in r.cloud.of("/session")[1:]] == \
        [("provider_error", 1)]
    assert "translation" in json.loads(r.provider.connections[1].texts()[0])
    assert not [l for l in r.stdout_without_progress() if not l.startswith('{"schema"')]


def noise(ms, seed=5):
    rnd = random.Random(seed)
    return array.array("h", (rnd.randint(-9000, 9000) for _ in range(16 * ms))).tobytes()


DROPS = 4


def test_many_abnormal_drops_keep_every_caption_and_send_nothing_twice(rigs, tmp_path):
    def dropping(n):
        async def script(conn):
            await conn.start_request()
            await conn.audio_ms(600)
            await conn.send({"tokens": [token(f"w{n}", 100, 300), token(f"t{n}", 100, 300, language="es",
                                                                       translation_status="translation")]})
            if n < DROPS:
                await conn.audio_ms(800)
                conn.ws.transport.abort()  # no close frame: an abnormal end
            await conn.wait_client_close()
        return script

    r = Rig(scripts=[dropping(n) for n in range(DROPS + 1)], mode="translate")
    rigs.append(r)
    pcm = noise(8000)
    wav = write_wav(str(tmp_path / "noise.wav"), pcm)
    b = r.start(["--input-source", "file", "--file-path", wav, "--enable-translation"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2 * (DROPS + 1), timeout=90)
    assert r.stop_and_wait() == 0

    closes = [l for l in b.stderr_lines if l.startswith("Connection closed, attempting reconnect: ")]
    assert closes == ["Connection closed, attempting reconnect: 1006 "] * DROPS
    # Each connection carried one stretch of the file; the stretches follow
    # each other without overlap.
    end = 0
    for c in r.provider.connections:
        audio = c.audio()
        assert audio and len(audio) % 640 == 0
        at = pcm.find(audio)
        assert at >= end and at % 2 == 0, (at, end)
        end = at + len(audio)
    # Every caption was shown once, in order, on one rising timeline.
    deltas = [json.loads(l) for l in r.deltas()]
    assert [t["text"] for d in deltas for t in d["finalized_added"]] == \
        [t for n in range(DROPS + 1) for t in (f"w{n}", f"t{n}")]
    assert [d["kind"] for d in deltas] == ["append"] * (DROPS + 1)
    starts = [d["finalized_added"][0]["start_ms"] for d in deltas]
    assert starts == sorted(starts) and len(set(starts)) == len(starts)
    # Nothing was counted against the budget for long: each good message reset it.
    assert [x.body["rc_attempt"] for x in r.cloud.of("/session")[1:]] == [1] * DROPS
