"""Provider messages and closes that must not lose text or wedge the run: final
tokens in a finished message, malformed tokens and messages, a close whose
reason says "timed out"; and secrets kept off standard error."""
import json
import os
import time

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import caption_once, Rig, live_delta, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

A = token("Alpha", 100, 300, speaker="1")
B = token(" beta", 300, 500, speaker="1")
C = token(" gamma", 100, 300, speaker="1")




def run(rigs, tmp_path, scripts, **env):
    r = Rig(scripts=scripts)
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(3000))
    return r, r.start(["--input-source", "file", "--file-path", wav], **env)


def test_final_tokens_of_a_finished_message_are_shown(rigs, tmp_path):
    async def finish(conn):
        await conn.start_request()
        await conn.audio_ms(600)
        await conn.send({"tokens": [A], "finished": True})
        await conn.wait_client_close()

    async def after(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        await conn.send({"tokens": [C]})
        await conn.wait_client_close()

    r, b = run(rigs, tmp_path, [finish, after])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=20)
    assert r.stop_and_wait() == 0
    assert json.loads(r.deltas()[0])["finalized_added"] == [A]
    # A finished connection is followed at once, with no failure and no report.
    c0, c1 = r.provider.connections
    assert c1.opened_at - c0.opened_at < 3
    assert not [k for k in r.cloud.of("/session")[1].body if k.startswith("rc_")]
    assert not [l for l in b.stderr_lines if l.startswith("Connection closed")]


def test_malformed_tokens_and_messages_are_skipped(rigs, tmp_path):
    async def messy(conn):
        await conn.start_request()
        await conn.audio_ms(600)
        await conn.send("this is {not json")
        await conn.send({"tokens": ["stray text", 7, A]})
        await conn.send({"tokens": [B]})
        await conn.wait_client_close()

    r, b = run(rigs, tmp_path, [messy])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=20)
    assert r.stop_and_wait() == 0
    assert r.deltas() == [live_delta([A], [], 1), live_delta([B], [], 2)]
    assert len(r.provider.connections) == 1
    assert [l for l in b.stderr_lines if "not json" in l or "JSON" in l]


def test_close_reason_saying_timed_out_is_a_close(rigs, tmp_path):
    async def timed_out(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        await conn.close(1000, "Session timed out")

    r, b = run(rigs, tmp_path, [timed_out])
    r.provider.wait_connections(2, timeout=20)
    assert r.stop_and_wait() == 0
    assert "Connection closed (normal close), attempting reconnect: 1000 Session timed out" in b.stderr_lines
    gap = r.provider.connections[1].opened_at - r.provider.connections[0].opened_at
    assert 5 <= gap < 8
    assert r.cloud.of("/session")[1].body["rc_reason"] == "recv_closed_ok"


def test_secrets_stay_off_standard_error(rigs, tmp_path):
    r = Rig(scripts=[caption_once([A])])
    rigs.append(r)
    host_port = r.cloud.url.split("//", 1)[1]
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(2000))
    b = r.start(["--input-source", "file", "--file-path", wav],
                TIRSANO_BACKEND_CLOUD_URL=f"http://cloud-user:cloud-pass@{host_port}")
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
    assert r.stop_and_wait() == 0
    err = "\n".join(b.stderr_lines)
    assert f"[backend] Cloud URL: http://{host_port}" in b.stderr_lines
    for secret in ("cloud-pass", "user-access-token-123", "provider-key-1", "hb-1-0", "rt-1"):
        assert secret not in err
        assert secret not in "\n".join(r.stdout_without_progress())
