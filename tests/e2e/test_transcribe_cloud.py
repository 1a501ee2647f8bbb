"""The cloud service's answers as a run sees them: session refusals that end
the run, a failed session retried with the same report, the two
configuration errors, the heartbeat's outcomes and token rotation, over HTTP
on ::1 and over HTTPS with a test CA."""
import json
import os
import ssl
import time

import pytest

from fake_cloud import Answer, LoopbackCA
from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, error_line, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

BLOCKED = "Your account is temporarily unavailable. Please contact support if you think this is a mistake."




@pytest.fixture
def wav(tmp_path):
    return write_wav(str(tmp_path / "a.wav"), pcm_tone(3000))


def file_args(wav):
    return ["--input-source", "file", "--file-path", wav]


def events(rig):
    return [l for l in rig.stdout_without_progress() if not l.startswith('{"schema"')]


@pytest.mark.parametrize("answer,line,stderr", [
    (Answer(401, {"detail": "expired"}), error_line("AuthError", "Your sign-in has expired. Please sign in again."),
     "[session] unauthorized (401)"),
    (Answer(403, {"detail": "AccountBlocked: abuse"}), error_line("AccountBlocked", BLOCKED),
     "[session] forbidden: AccountBlocked: abuse"),
])
def test_session_refusal_ends_run(rigs, wav, answer, line, stderr):
    r = Rig()
    rigs.append(r)
    r.cloud.script("/session", answer)
    b = r.start(file_args(wav) + ["--save-transcription"])
    assert b.wait_exit(15) == 0
    assert events(r) == [line]
    assert stderr in b.stderr_lines
    assert r.provider.attempts == 0
    # The run still ends through the final save.
    assert any(l.startswith("Processed transcription saved to ") for l in b.stderr_lines)


async def close_after_audio(conn):
    await conn.start_request()
    await conn.audio_ms(300)
    await conn.close(1000, "")


def test_expired_reconnect_token_ends_run(rigs, wav):
    r = Rig(scripts=[close_after_audio])
    rigs.append(r)
    r.cloud.script("/session", r.cloud._default_session, Answer(401, {"detail": "stale"}))
    b = r.start(file_args(wav))
    assert b.wait_exit(20) == 0
    assert events(r) == [error_line("SessionRefreshError", "Captioning session expired. Please restart captioning.")]
    assert "[session] reconnect unauthorized (401)" in b.stderr_lines
    second = r.cloud.of("/session")[1].body
    assert second["reconnect_token"] == "rt-1" and "access_token" not in second


def test_session_error_is_retried_with_the_same_report(rigs, wav):
    r = Rig(scripts=[close_after_audio])
    rigs.append(r)
    r.cloud.script("/session", r.cloud._default_session, Answer(500, {"detail": "boom"}))
    b = r.start(file_args(wav))
    second = r.provider.wait_connections(2, timeout=25)
    # The stop comes after the second connection's start request: the
    # provider counts a connection before the client has read the answer to
    # its opening, and a stop then gives the opening up, rightly sending none.
    second.wait_texts(1)
    assert r.stop_and_wait() == 0
    s = r.cloud.of("/session")
    assert len(s) == 3
    assert s[1].raw == s[2].raw
    assert s[1].body["rc_reason"] == "recv_closed_ok" and s[1].body["reconnect_token"] == "rt-1"
    assert 4.9 <= s[2].at - s[1].at < 7
    ev = events(r)
    assert len(ev) == 1 and json.loads(ev[0])["error"] == "SessionError"
    assert "[session] failed to get session: HTTP 500" in b.stderr_lines
    assert json.loads(second.texts()[0])["api_key"] == "provider-key-2"


def test_missing_token_reports_config_error(rigs, wav):
    r = Rig()
    rigs.append(r)
    b = r.start(file_args(wav), SUPABASE_ACCESS_TOKEN=None)
    b.wait_for(lambda e: e.get("error") == "ConfigError")
    started = time.monotonic()
    assert r.stop_and_wait(timeout=10) == 0
    assert time.monotonic() - started < 6.5
    assert events(r)[0] == error_line("ConfigError", "Missing Cloud URL or User Token.")
    assert "[backend] Cloud URL: " + r.cloud.url in b.stderr_lines
    assert "[backend] Access Token present: False" in b.stderr_lines
    assert r.cloud.requests == []


def test_session_without_key_reports_config_error(rigs, wav):
    r = Rig()
    rigs.append(r)
    r.cloud.script("/session", Answer(200, {"soniox_ws_url": r.provider.url}), Answer(200, {}))
    b = r.start(file_args(wav))
    # A stop cuts a session request short, so the second answer is awaited.
    b.wait_for(lambda e: e.get("error") == "SessionError", timeout=15)
    assert r.stop_and_wait(timeout=10) == 0
    ev = events(r)
    assert ev[0] == error_line("ConfigError", "No API Key available from Cloud.")
    assert json.loads(ev[1])["error"] == "SessionError"  # an empty answer
    assert r.provider.attempts == 0
    assert "user-access-token-123" not in "\n".join(b.stderr_lines)


def heartbeat_run(rigs, wav, *answers, scripts=()):
    r = Rig(scripts=scripts)
    rigs.append(r)
    r.cloud.script("/heartbeat", *answers)
    b = r.start(file_args(wav))
    return r, b


@pytest.mark.parametrize("answers,line", [
    ([Answer(401)], "[heartbeat] initial token rejected (401); reconnecting for fresh credentials"),
    ([Answer(200, {"next_heartbeat_token": "hb-rotated"}), Answer(401)],
     "[heartbeat] token rejected (401); reconnecting for fresh credentials"),
])
def test_heartbeat_401_renews_the_session(rigs, wav, answers, line):
    r, b = heartbeat_run(rigs, wav, *answers)
    r.provider.wait_connections(2, timeout=20)
    assert r.stop_and_wait() == 0
    assert line in b.stderr_lines
    assert "Connection closed (heartbeat failure), attempting reconnect: 1000 " in b.stderr_lines
    report = r.cloud.of("/session")[1].body
    assert (report["rc_reason"], report["rc_close_code"], report["rc_attempt"]) == ("heartbeat", 1000, 1)
    assert r.provider.connections[0].closed_by_client[0] == 1000
    assert events(r) == []


@pytest.mark.parametrize("answer,code", [
    (Answer(403, {"detail": {"code": "AccountBlocked"}}), "AccountBlocked"),
    (Answer(403, {"detail": "Forbidden for this plan"}), "HeartbeatError"),
    (Answer(403), "HeartbeatError"),
    (Answer(500, {"detail": "down"}), "HeartbeatError"),
    (Answer(200, raw=b"[1, 2]"), "HeartbeatError"),
])
def test_first_heartbeat_refusal_ends_run(rigs, wav, answer, code):
    r, b = heartbeat_run(rigs, wav, answer)
    assert b.wait_exit(20) == 0
    ev = events(r)
    assert len(ev) == 1 and json.loads(ev[0])["error"] == code
    if code == "AccountBlocked":
        assert ev[0] == error_line("AccountBlocked", BLOCKED)
    assert len(r.cloud.of("/session")) == 1 and len(r.provider.connections) == 1
    assert not [l for l in b.stderr_lines if l.startswith("Connection closed")]


def test_periodic_heartbeat_403_ends_run(rigs, wav):
    r, b = heartbeat_run(rigs, wav, Answer(200, {"next_heartbeat_token": "hb-2"}), Answer(403, {"detail": "no"}))
    assert b.wait_exit(20) == 0
    assert [json.loads(l)["error"] for l in events(r)] == ["HeartbeatError"]
    assert [q.body["heartbeat_token"] for q in r.cloud.of("/heartbeat")] == ["hb-1-0", "hb-2"]


@pytest.mark.parametrize("transport", ["http-ipv6", "https"])
def test_heartbeat_token_rotation(rigs, wav, transport):
    ca = LoopbackCA() if transport == "https" else None
    try:
        provider_ssl = ca.server_context() if ca else None
        host = "::1" if transport == "http-ipv6" else "127.0.0.1"

        async def captions(conn):
            await conn.start_request()
            await conn.audio_ms(400)
            await conn.send({"tokens": [token("Hi", 100, 300)]})
            await conn.wait_client_close()

        r = Rig(scripts=[captions], tls_ca=ca, provider_ssl=provider_ssl, host=host)
        rigs.append(r)
        extra = {"SSL_CERT_FILE": ca.ca_cert} if ca else {}
        b = r.start(file_args(wav), **extra)
        r.cloud.wait_requests("/heartbeat", 4, timeout=20)
        b.wait_for(lambda e: e.get("live_final_token_total") == 1)
        assert r.stop_and_wait() == 0
        tokens = [q.body["heartbeat_token"] for q in r.cloud.of("/heartbeat")]
        assert tokens[:4] == ["hb-1-0", "hb-1-0>1", "hb-1-0>1>2", "hb-1-0>1>2>3"]
        assert r.cloud.of("/session")[0].body["access_token"] == "user-access-token-123"
        assert events(r) == []
    finally:
        if ca:
            ca.cleanup()


def test_https_cloud_needs_the_test_ca(rigs, wav):
    ca = LoopbackCA()
    try:
        r = Rig(tls_ca=ca)
        rigs.append(r)
        b = r.start(file_args(wav))
        b.wait_for(lambda e: e.get("error") == "SessionError", timeout=15)
        assert r.stop_and_wait() == 0
        assert r.provider.attempts == 0
        assert [l for l in b.stderr_lines if l.startswith("[session] failed to get session: ")]
    finally:
        ca.cleanup()
