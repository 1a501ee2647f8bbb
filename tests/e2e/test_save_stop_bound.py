"""The stop's bound on the time to exit holds through the save: the AI title
request, the sign-in refresh and the waits for the saves list's lock get
what is left of the 20 s from the stop, and a later stop during them ends
them at once. What is written before them stays; one "[warn]" line says
what was cut."""
import json
import os
import signal
import subprocess
import time

import pytest

from backend_proc import LiveBackend, wait_stdout_filled
from fake_cloud import Answer
from fake_provider import token
from flood_provider import Flood
from raw_cloud import RawCloud, Silent, answer_bytes
from raw_provider import RawProvider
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
    # Each line with when it was read, from the stop: where the time went.
    told = "\n".join(f"{at - stopped:6.2f} {line}" for at, line in zip(b.stderr_times, b.stderr_lines))
    assert elapsed <= STOP_TO_EXIT_S, told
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
        assert f"[shutdown] {during.name} while stopping: the save's waits end now" in b.stderr_lines
        assert not [l for l in b.lines if l.startswith('{"error"')]
    assert_saved_without_ai(r, b, CUT_DURING_SAVE)


class ListLockHolder:
    """Another process holding the saves list's lock until release()."""

    def __init__(self, saves_dir):
        os.makedirs(saves_dir, exist_ok=True)
        lock = os.path.join(saves_dir, "saves_list.json.lock")
        code = ("import fcntl, sys\n"
                f"f = open({lock!r}, 'a')\n"
                "fcntl.flock(f, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"held\n"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


LOCK_CUT_BY_STOP = "saves_list.json lock: cut short by the stop: no time left before exit"
LOCK_CUT_DURING_SAVE = "saves_list.json lock: cut short by a stop during the save"


@pytest.mark.parametrize("later,release_after_s", [
    (None, None),
    (signal.SIGTERM, None),
    ("__STOP__", None),
    (None, 2),
], ids=["held-for-good", "SIGTERM-during-the-wait", "second-STOP-during-the-wait", "released-after-2s"])
def test_a_saves_list_lock_held_by_another_process_cannot_hold_the_exit(rigs, wav, later, release_after_s):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    r.cloud.script(SUMMARY, Answer(200, {"title": "Greeting", "summary": "Hello.", "provider": "p", "model": "m"}))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription", "--record-audio",
                 "--audio-save-format", "wav", "--generate-ai-save-metadata"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=25)
    holder = ListLockHolder(r.saves_dir)
    try:
        b.send("__STOP__")
        stopped = time.monotonic()
        saved = b.wait_for(lambda l: l.startswith("Processed transcription saved to "), stream="stderr")
        transcript = saved[len("Processed transcription saved to "):]
        audio = transcript[:-len(".json")] + ".wav"
        if release_after_s is not None:
            time.sleep(max(0.0, stopped + release_after_s - time.monotonic()))
            holder.release()
        elif later is not None:
            time.sleep(0.5)  # well into the wait
            stop(r, b, later)
            stopped = time.monotonic()
        assert b.wait_exit(STOP_TO_EXIT_S + 15) == 0
        elapsed = time.monotonic() - stopped
    finally:
        holder.release()
    assert os.path.exists(transcript) and os.path.exists(audio)
    if release_after_s is not None:
        assert elapsed < release_after_s + AFTER_STOP_EXIT_S
        _, chunks, saves_list, _ = r.saved()
        assert [c["text"] for c in chunks] == ["Hello"]
        (entry,) = saves_list
        assert (entry["text_file"], entry["audio_file"], entry["name"]) == (
            os.path.basename(transcript), os.path.basename(audio), "Greeting")
        return
    cut = LOCK_CUT_BY_STOP if later is None else LOCK_CUT_DURING_SAVE
    assert elapsed <= (STOP_TO_EXIT_S if later is None else AFTER_STOP_EXIT_S)
    assert f"[warn] Saved session not added to saves_list.json: {cut}; {transcript} stays on disk" in b.stderr_lines
    assert f"[warn] Audio link not saved to saves_list.json: {cut}; {audio} stays on disk" in b.stderr_lines
    assert not os.path.exists(os.path.join(r.saves_dir, "saves_list.json"))
    assert "[ai] Saved-session title and summary generated" not in b.stderr_lines


def test_the_new_sign_in_waits_for_a_shell_that_reads_again_within_the_bound(rigs, wav):
    """The sign-in refreshed during the save replaces the old one at the
    cloud, so its token_refresh line waits for a shell that has fallen
    behind, up to the stop's bound, rather than the moment other lines get
    after a stop: a shell that reads again 3 s after the stop gets it."""
    flood = Flood(3000, after_audio_bytes=3200)
    r = Rig(provider=RawProvider([flood], lifetime_s=60).start())
    rigs.append(r)
    r.cloud.script(REFRESH, Answer(200, {"access_token": "access-2", "refresh_token": "refresh-2",
                                         "expires_at": 1767225600}))
    # The access token expired during the session: refused, then refreshed.
    r.cloud.script(SUMMARY, Answer(401, {"detail": "expired"}),
                   Answer(200, {"title": "Greeting", "summary": "Hello.", "provider": "p", "model": "m"}))
    env = r.env(SUPABASE_URL=r.cloud.url, SUPABASE_ANON_KEY="anon-key-1", SUPABASE_REFRESH_TOKEN="refresh-1")
    b = r.backend = LiveBackend(r.home, [r.mode, "--input-source", "file", "--file-path", wav, "--save-transcription",
                                         "--generate-ai-save-metadata"], env, unread=("stdout",))
    # The captions fill the pipe; the backend then waits for its reader.
    wait_stdout_filled(b)
    b.send("__STOP__")
    stopped = time.monotonic()
    r.cloud.wait_requests(REFRESH, 1, timeout=STOP_TO_EXIT_S)
    time.sleep(max(0.0, stopped + 3 - time.monotonic()))
    b.release_stdout()
    assert b.wait_exit(STOP_TO_EXIT_S + 10) == 0
    assert time.monotonic() - stopped < STOP_TO_EXIT_S
    assert [json.loads(l) for l in b.lines if '"token_refresh"' in l] == [
        {"event": "token_refresh", "access_token": "access-2", "refresh_token": "refresh-2",
         "expires_at": 1767225600}]
    assert "[ai] Saved-session title and summary generated" in b.stderr_lines, b.stderr_lines
    _, _, saves_list, _ = r.saved()
    assert [e["name"] for e in saves_list] == ["Greeting"]
