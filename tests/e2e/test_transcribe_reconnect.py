"""Provider connections that end: normal and abnormal closes with their
reconnect reports and continuation context, the timeline and speakers across
connections, the file resuming without gap or repeat; provider error codes
with their back-off, a good message resetting the budget, fatal codes, and
refused opening handshakes."""
import json
import os

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import moved, provider_error, Rig, error_line, live_delta, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

EXHAUSTED = ("The transcription service connection could not be restored. Captioning has stopped. "
             "Please restart captioning.")
UNAVAILABLE = ("Captioning is temporarily unavailable due to a service issue on our side. "
               "Please try again later or contact support.")

GOOD = token("Good", 100, 300, speaker="1")
MORNING = token(" morning.", 300, 600, speaker="2")
NICE = token(" Nice", 100, 300, speaker="1")
DAY = token(" day.", 300, 500, speaker=2)
BYE = token(" Bye", 200, 400, speaker="1")




def test_reconnect_after_normal_and_abnormal_close(rigs, tmp_path):
    async def first(conn):
        await conn.start_request()
        await conn.audio_ms(800)
        await conn.send({"tokens": [GOOD, MORNING]})
        await conn.audio_ms(1000)
        await conn.close(1000, "bye")

    async def second(conn):
        await conn.start_request()
        await conn.audio_ms(600)
        await conn.send({"tokens": [NICE, DAY]})
        await conn.audio_ms(700)
        await conn.close(1011, "server hiccup")

    async def third(conn):
        await conn.start_request()
        await conn.audio_ms(500)
        await conn.send({"tokens": [BYE]})
        await conn.wait_client_close()

    r = Rig(scripts=[first, second, third])
    rigs.append(r)
    pcm = pcm_tone(4000)
    wav = write_wav(str(tmp_path / "talk.wav"), pcm)
    b = r.start(["--input-source", "file", "--file-path", wav,
                 "--context-json", json.dumps({"text": " Budget meeting ", "terms": ["Tirsano"]})])
    b.wait_for(lambda e: e.get("live_final_token_total") == 5, timeout=40)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == 4000, timeout=20)
    assert r.stop_and_wait() == 0

    c0, c1, c2 = r.provider.connections
    a0, a1, a2 = c0.audio(), c1.audio(), c2.audio()
    # The file resumes where the last sent chunk ended: nothing twice, nothing lost.
    assert a0 + a1 + a2 == pcm
    assert len(a0) >= 1000 * 32 and len(a1) >= 700 * 32
    base1, base2 = len(a0) // 32, (len(a0) + len(a1)) // 32

    err = b.stderr_lines
    assert "Connection closed (normal close), attempting reconnect: 1000 bye" in err
    assert "Connection closed, attempting reconnect: 1011 server hiccup" in err

    s = r.cloud.of("/session")
    assert len(s) == 3
    ids = {"client_session_id": "client-session-7", "app_version": "2.4.0"}
    for req, token_, reason, code, audio_ms in ((s[1], "rt-1", "recv_closed_ok", 1000, base1),
                                                (s[2], "rt-2", "recv_closed_error", 1011, base2 - base1)):
        body = req.body
        assert list(body) == ["reconnect_token", "client_session_id", "app_version", "rc_reason", "rc_attempt",
                              "rc_uptime_ms", "rc_close_code", "rc_sample_rate_hz", "rc_channels",
                              "rc_provider_messages", "rc_audio_ms_sent"]
        assert body == {"reconnect_token": token_, **ids, "rc_reason": reason, "rc_attempt": 1,
                        "rc_uptime_ms": body["rc_uptime_ms"], "rc_close_code": code, "rc_sample_rate_hz": 16000,
                        "rc_channels": 1, "rc_provider_messages": 1, "rc_audio_ms_sent": audio_ms}
        assert 300 <= body["rc_uptime_ms"] <= 10000

    starts = [json.loads(c.texts()[0]) for c in (c0, c1, c2)]
    assert starts[0]["context"] == {"text": "Budget meeting", "terms": ["Tirsano"]}
    assert starts[1]["context"] == {"text": "Budget meeting\n\nRecent conversation transcript:\nGood morning.",
                                    "terms": ["Tirsano"]}
    assert starts[2]["context"]["text"] == \
        "Budget meeting\n\nRecent conversation transcript:\nGood morning. Nice day."
    assert [s_["api_key"] for s_ in starts] == ["provider-key-1", "provider-key-2", "provider-key-3"]

    # Times continue on the audio clock; each connection's speakers come after
    # every number given out before.
    assert r.deltas() == [
        live_delta([GOOD, MORNING], [], 2),
        live_delta([moved(NICE, base1, "3"), moved(DAY, base1, 4)], [], 4),
        live_delta([moved(BYE, base2, "5")], [], 5),
    ]


async def good_then_error(conn):
    await conn.start_request()
    await conn.send({"tokens": []})
    await conn.send({"error_code": "503", "error_message": "Service busy"})
    await conn.wait_client_close()


def test_retryable_errors_back_off_reset_and_exhaust(rigs, tmp_path):
    scripts = [provider_error(503), provider_error(503), good_then_error] + [provider_error(503)] * 4
    r = Rig(scripts=scripts)
    rigs.append(r)
    wav = write_wav(str(tmp_path / "long.wav"), pcm_tone(2000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    assert b.wait_exit(60) == 0
    conns = r.provider.connections
    assert len(conns) == 7
    gaps = [conns[i + 1].opened_at - conns[i].opened_at for i in range(6)]
    for gap, delay in zip(gaps, [1, 2, 1, 2, 4, 8]):
        assert delay <= gap < delay + 2.5, gaps
    backoff = [l for l in b.stderr_lines if l.startswith("[provider] retryable error")]
    assert backoff == [f"[provider] retryable error; reconnecting in {d}s: Provider error 503: Service busy"
                       for d in (1, 2, 1, 2, 4, 8)]
    assert b.stderr_lines.count("Error: 503 - Service busy") == 7
    assert r.deltas() == [live_delta([], [], 0)]
    assert r.stdout_without_progress()[-1] == error_line("ProviderUnavailable", EXHAUSTED)
    reports = [req.body for req in r.cloud.of("/session")[1:]]
    assert [(x["rc_reason"], x["rc_attempt"]) for x in reports] == \
        [("provider_error", n) for n in (1, 2, 1, 2, 3, 4)]
    assert all("rc_close_code" not in x for x in reports)
    # The run still saves what it had.
    assert any(l.startswith("Processed transcription saved to ") for l in b.stderr_lines)


@pytest.mark.parametrize("code,shown", [(401, "401"), (" 402 ", "402")])
def test_fatal_provider_error_ends_run(rigs, tmp_path, code, shown):
    r = Rig(scripts=[provider_error(code, "Key refused")])
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(2000))
    b = r.start(["--input-source", "file", "--file-path", wav])
    assert b.wait_exit(20) == 0
    assert r.stdout_without_progress() == [error_line("ProviderUnavailable", UNAVAILABLE)]
    assert f"Error: {code} - Key refused" in b.stderr_lines
    assert f"[provider] fatal error: Provider error {shown}: Key refused" in b.stderr_lines
    assert len(r.provider.connections) == 1 and len(r.cloud.of("/session")) == 1


def test_refused_handshake_is_retried(rigs, tmp_path):
    async def captions(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        await conn.send({"tokens": [GOOD]})
        await conn.wait_client_close()

    r = Rig(scripts=[captions], refuse=[503, 429])
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(2000))
    b = r.start(["--input-source", "file", "--file-path", wav])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=30)
    assert r.stop_and_wait() == 0
    assert r.provider.attempts == 3
    warn = [l for l in b.stderr_lines if l.startswith("[warn] provider connection failed; retrying: ")]
    assert len(warn) == 2 and "503" in warn[0] and "429" in warn[1]
    assert not [l for l in r.stdout_without_progress() if not l.startswith('{"schema"')]
    reports = [req.body for req in r.cloud.of("/session")[1:]]
    assert [(x["rc_reason"], x["rc_attempt"]) for x in reports] == [("connect_error", 1), ("connect_error", 2)]
    assert all("rc_uptime_ms" not in x and "rc_audio_ms_sent" not in x for x in reports)
    # Nothing was sent before the connection opened: the file starts at 0.
    assert r.provider.connections[0].audio() == pcm_tone(2000)[:len(r.provider.connections[0].audio())]
