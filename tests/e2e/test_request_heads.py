"""Values from outside that would break out of a request head: a provider
key or URL in the session answer, a Supabase anon key from the environment
or .env. None reaches a peer; the run reports it and goes on. And an AI
answer without end in sight is cut short: memory stays small and the
session is saved without its title."""
import json
import os
import time

import pytest

from fake_cloud import Answer
from fake_provider import token
from raw_cloud import RawCloud, StreamedBody
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 100, 400)
INJECTED = "\r\nX-Injected: 1"
BAD_KEY = "[session] failed to get session: soniox_key in the session answer cannot be sent in a request header"
BAD_URL = "[session] failed to get session: soniox_ws_url in the session answer cannot be sent in a request"


@pytest.fixture
def wav(tmp_path):
    # Longer than any case runs: the run ends by the stop.
    return write_wav(str(tmp_path / "a.wav"), pcm_tone(20000))


def file_args(wav):
    return ["--input-source", "file", "--file-path", wav, "--save-transcription"]


def session(r, **values):
    body = {"soniox_key": "secret-key", "soniox_ws_url": r.provider.url, "heartbeat_token": "hb"}
    body.update(values)
    return Answer(200, body)


def no_secret_printed(b):
    return not [l for l in b.lines + b.stderr_lines if "X-Injected" in l or "secret-" in l]


@pytest.mark.parametrize("values,line", [
    ({"soniox_key": "secret-key" + INJECTED}, BAD_KEY),
    ({"soniox_key": "secret-key\nX-Injected: 1"}, BAD_KEY),
    ({"soniox_key": "secret-key\0"}, BAD_KEY),
    ({"soniox_ws_url": "URL" + INJECTED}, BAD_URL),
    ({"soniox_ws_url": "URL HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Injected: 1\r\n\r\nGET /forged"}, BAD_URL),
    ({"soniox_ws_url": "URL\0"}, BAD_URL),
    ({"soniox_ws_url": "ws://127.0.0.1\u00e9/transcribe-websocket"}, BAD_URL),
    ({"soniox_ws_url": 'ws://127.0.0.1"/transcribe-websocket'}, BAD_URL),
], ids=["key-crlf", "key-lf", "key-nul", "url-crlf", "url-forged-request-line", "url-nul", "url-host-not-ascii",
        "url-host-quote"])
def test_a_session_answer_that_would_break_the_opening_fails(rigs, wav, values, line):
    r = Rig()
    rigs.append(r)
    values = {k: v.replace("URL", r.provider.url) for k, v in values.items()}
    r.cloud.script("/session", session(r, **values))
    b = r.start(file_args(wav))
    b.wait_for(lambda e: e.get("error") == "SessionError", timeout=15)
    started = time.monotonic()
    assert r.stop_and_wait(timeout=15) == 0
    assert time.monotonic() - started < 10
    assert line in b.stderr_lines
    assert r.provider.attempts == 0
    assert no_secret_printed(b)
    assert any(l.startswith("Processed transcription saved to ") for l in b.stderr_lines)


@pytest.mark.parametrize("values", [
    {"soniox_key": "secret-key" + INJECTED},
    {"soniox_ws_url": "ws://127.0.0.1\u00e9/transcribe-websocket"},
], ids=["key-crlf", "url-host-not-ascii"])
def test_the_failed_session_is_retried_and_the_next_one_used(rigs, wav, values):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    r.cloud.script("/session", session(r, **values))
    b = r.start(file_args(wav))
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=25)
    assert r.stop_and_wait(timeout=15) == 0
    (conn,) = r.provider.connections
    assert conn.path == "/transcribe-websocket"
    assert conn.headers["authorization"] == "Bearer provider-key-1"
    assert "x-injected" not in conn.headers
    assert json.loads(conn.texts()[0])["api_key"] == "provider-key-1"
    assert len(r.cloud.of("/session")) == 2
    assert no_secret_printed(b)


def ai_run(r, wav, **env):
    b = r.start(file_args(wav) + ["--generate-ai-save-metadata"], **env)
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
    return b


@pytest.mark.parametrize("where", ["environment", ".env"])
def test_an_anon_key_that_would_break_the_refresh_is_not_used(rigs, wav, where):
    key = "anon-secret" + INJECTED
    dotenv = 'SUPABASE_ANON_KEY="anon-secret\\r\\nX-Injected: 1"\n' if where == ".env" else None
    r = Rig(scripts=[caption_once([HELLO])], dotenv=dotenv)
    rigs.append(r)
    # The summary refuses the access token, which asks for a refresh.
    r.cloud.script("/ai/saved-session/summary", Answer(401, {"detail": "expired"}))
    env = {"SUPABASE_URL": r.cloud.url, "SUPABASE_REFRESH_TOKEN": "refresh-1"}
    if where == "environment":
        env["SUPABASE_ANON_KEY"] = key
    b = ai_run(r, wav, **env)
    assert r.stop_and_wait(timeout=30) == 0
    assert "[warn] SUPABASE_ANON_KEY holds a character a request cannot carry; the sign-in is not refreshed" \
        in b.stderr_lines
    assert "[warn] Skipping AI saved-session metadata: AI summary endpoint failed (401)" in b.stderr_lines
    assert [req.path for req in r.cloud.requests if req.path.startswith("/auth/")] == []
    assert not [l for l in b.stderr_lines if "anon-secret" in l]
    _, _, saves_list, _ = r.saved()
    assert "ai_title" not in saves_list[0]


def test_a_huge_ai_answer_is_cut_short(rigs, wav):
    r = Rig(scripts=[caption_once([HELLO])], cloud_class=RawCloud)
    rigs.append(r)
    r.cloud.script("/ai/saved-session/summary", StreamedBody(512 << 20))
    b = ai_run(r, wav, TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S="10")
    started = time.monotonic()
    assert r.stop_and_wait(timeout=30) == 0
    assert time.monotonic() - started < 10
    assert "[warn] Skipping AI saved-session metadata: body limit exceeded" in b.stderr_lines
    assert b.peak_rss_kib < 100 * 1024
    _, chunks, saves_list, _ = r.saved()
    assert [c["text"] for c in chunks] == ["Hello"]
    assert "ai_title" not in saves_list[0] and "ai_summary" not in saves_list[0]
