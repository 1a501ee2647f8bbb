"""The stop's bound on the time to exit holds through the save: the AI title
request and the sign-in refresh get what is left of the 20 s from the stop,
and a stop signal during them ends them at once. The transcript and its list
entry, written before them, stay; one "[warn]" line says the AI step was
cut."""
import os
import signal
import time

import pytest

from fake_provider import token
from raw_cloud import RawCloud, Silent, answer_bytes
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 100, 300, speaker="1")
STOP_TO_EXIT_S = 20
# A stop during the save ends the AI step at once; this leaves room for two
# busy cores.
AFTER_STOP_EXIT_S = 5
SUMMARY = "/ai/saved-session/summary"
REFRESH = "/auth/v1/token?grant_type=refresh_token"
CUT_BY_STOP = "[warn] Skipping AI saved-session metadata: cut short by the stop: no time left before exit"
CUT_DURING_SAVE = "[warn] Skipping AI saved-session metadata: cut short by a stop during the save"


class Late:
    """A whole answer after `delay_s` seconds."""

    def __init__(self, delay_s, status, body):
        self.delay_s = delay_s
        self.answer = answer_bytes(status, body)

    def pieces(self, req):
        yield b"", self.delay_s
        yield self.answer, 0.0


@pytest.fixture
def wav(tmp_path):
    # Longer than any case runs: the run ends by the stop.
    return write_wav(str(tmp_path / "a.wav"), pcm_tone(60000))


def ai_run(rigs, wav, ai_timeout_s, scripts, refresh=False):
    """A run asking for an AI title from a raw cloud scripted with
    `scripts`; with `refresh`, the sign-in can be refreshed there too."""
    r = Rig(scripts=[caption_once([HELLO])], cloud_class=RawCloud)
    rigs.append(r)
    for path, answers in scripts.items():
        r.cloud.script(path, *answers)
    env = {"TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S": str(ai_timeout_s)}
    if refresh:
        env.update(SUPABASE_URL=r.cloud.url, SUPABASE_ANON_KEY="anon-key-1", SUPABASE_REFRESH_TOKEN="refresh-1")
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription",
                 "--generate-ai-save-metadata"], **env)
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=25)
    return r, b


def stop(r, b, how):
    if how == "__STOP__":
        b.send("__STOP__")
    elif how == "end of input":
        b.close_stdin()
    else:
        b.proc.send_signal(how)


def assert_saved_without_ai(r, b, warning):
    _, chunks, saves_list, files = r.saved()
    assert [c["text"] for c in chunks] == ["Hello"]
    (entry,) = saves_list
    assert entry["text_file"] in files
    assert "ai_title" not in entry
    assert warning in b.stderr_lines
    assert "[ai] Saved-session title and summary generated" not in b.stderr_lines


@pytest.mark.parametrize("ai_timeout_s,how,scripts", [
    (30, "__STOP__", {SUMMARY: [Silent()]}),
    (90, "__STOP__", {SUMMARY: [Silent()]}),
    (90, "end of input", {SUMMARY: [Silent()]}),
    # The refresh after a refused summary: its own 12 s would end past the
    # stop's bound, so the bound cuts it.
    (90, "__STOP__", {SUMMARY: [Late(8, 401, {"detail": "expired"})], REFRESH: [Silent()]}),
], ids=["silent-summary-30", "silent-summary-90", "silent-summary-end-of-input", "silent-refresh-after-401"])
def test_a_silent_peer_in_the_ai_step_cannot_hold_the_exit(rigs, wav, ai_timeout_s, how, scripts):
    r, b = ai_run(rigs, wav, ai_timeout_s, scripts, refresh=REFRESH in scripts)
    stop(r, b, how)
    stopped = time.monotonic()
    assert b.wait_exit(STOP_TO_EXIT_S + 15) == 0
    elapsed = time.monotonic() - stopped
    assert elapsed <= STOP_TO_EXIT_S
    # What was left of the bound was given to the peer, not thrown away.
    assert elapsed > STOP_TO_EXIT_S - 5
    for path in scripts:
        assert len(r.cloud.of(path)) == 1, path
    assert_saved_without_ai(r, b, CUT_BY_STOP)


async def caption_then_fatal_error(conn):
    await conn.start_request()
    await conn.audio_ms(400)
    await conn.send({"tokens": [HELLO]})
    await conn.send({"error_code": 401, "error_message": "Key refused"})
    await conn.wait_client_close()


@pytest.mark.parametrize("ends_by,during", [
    ("__STOP__", signal.SIGTERM),
    ("__STOP__", signal.SIGINT),
    (signal.SIGTERM, signal.SIGHUP),
    # A run that ended on its own: the first stop comes during the save.
    ("provider error", "__STOP__"),
    ("provider error", signal.SIGTERM),
], ids=["STOP-then-SIGTERM", "STOP-then-SIGINT", "SIGTERM-then-SIGHUP", "ended-then-STOP", "ended-then-SIGTERM"])
def test_a_stop_during_the_ai_step_ends_it_at_once(rigs, wav, ends_by, during):
    r = Rig(scripts=[caption_then_fatal_error if ends_by == "provider error" else caption_once([HELLO])],
            cloud_class=RawCloud)
    rigs.append(r)
    r.cloud.script(SUMMARY, Silent())
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription",
                 "--generate-ai-save-metadata"], TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S="90")
    if ends_by != "provider error":
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=25)
        stop(r, b, ends_by)
    r.cloud.wait_requests(SUMMARY, 1, timeout=25)
    time.sleep(0.5)  # well into the wait
    stop(r, b, during)
    stopped = time.monotonic()
    assert b.wait_exit(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < AFTER_STOP_EXIT_S
    if ends_by != "provider error":
        assert f"[shutdown] {during.name} while stopping: the save's network requests end now" in b.stderr_lines
        assert not [l for l in b.lines if l.startswith('{"error"')]
    assert_saved_without_ai(r, b, CUT_DURING_SAVE)
