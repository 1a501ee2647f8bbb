"""JSON objects of very many keys from every outside source (a provider
message, the /session answer, the saves list, the AI answer) are read in
linear time: captions are not held up, a stop still ends the run within
20 s with the session saved, and the wide value is kept as it came. A reader
that scans for each key takes from seconds to minutes on each of these."""
import json
import os
import time

import pytest

from fake_cloud import Answer
from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, wide_object, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 100, 300, speaker="1")
WORLD = token(" world", 300, 500, speaker="1")
STOP_TO_EXIT_S = 20
# A reader that scans for each key holds a message like this for 7 to 10 s;
# read in linear time it is a fraction of a second.
WIDE_MESSAGE_CAPTION_S = 3
WIDE_KEYS = 360000
# As many as an answer body may hold (at most 2 MiB): a reader that scans for
# each key takes over half a minute on them.
ANSWER_KEYS = 170000


def compact(value):
    return json.dumps(value, separators=(",", ":"))


@pytest.fixture(scope="module")
def wav(tmp_path_factory):
    # Longer than any case runs: each ends by its stop.
    return write_wav(str(tmp_path_factory.mktemp("wide") / "a.wav"), pcm_tone(30000))


def stop_and_exit(rig, backend):
    backend.send("__STOP__")
    assert backend.wait_exit(STOP_TO_EXIT_S) == 0
    assert not [l for l in backend.lines if l.startswith('{"error"')]


def saves_list(rig):
    with open(os.path.join(rig.saves_dir, "saves_list.json")) as f:
        return json.load(f)


def test_a_provider_message_of_90000_keys_holds_no_caption(rigs, wav):
    sent = {}

    async def script(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        message = wide_object(90000, tokens=[HELLO])
        assert len(message) < 2 ** 20
        sent["at"] = time.monotonic()
        await conn.send(message)
        await conn.send({"tokens": [WORLD]})
        await conn.wait_client_close()

    r = Rig(scripts=[script])
    rigs.append(r)
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=30)
    shown_at = b.line_times[next(i for i, l in enumerate(b.lines) if '"live_final_token_total": 2' in l)]
    assert shown_at - sent["at"] < WIDE_MESSAGE_CAPTION_S
    stop_and_exit(r, b)
    assert [e["text_file"].startswith("processed_transcription_") for e in saves_list(r)] == [True]


def test_a_session_answer_of_170000_keys_is_taken_and_a_stop_ends_the_run(rigs, wav):
    r = Rig()
    rigs.append(r)
    r.cloud.script("/session", Answer(200, raw=wide_object(ANSWER_KEYS, **r.cloud._session_body()).encode()))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    # Read in a fraction of a second: the run goes on to the provider.
    r.provider.wait_connections(1, timeout=STOP_TO_EXIT_S)
    stop_and_exit(r, b)
    assert len(saves_list(r)) == 1


def test_a_saves_list_entry_of_360000_keys_is_kept_as_it_was(rigs, wav):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    os.makedirs(r.saves_dir)
    old = wide_object(WIDE_KEYS, name="Old session", text_file="processed_transcription_20250101_000000.json",
               audio_file=None, hasTranslations=False)
    with open(os.path.join(r.saves_dir, "saves_list.json"), "w") as f:
        f.write(f"[{old}]")  # some 4 MB
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    stop_and_exit(r, b)
    entries = saves_list(r)
    assert len(entries) == 2
    kept = next(e for e in entries if e["name"] == "Old session")
    assert compact(kept) == old


def test_an_ai_answer_of_170000_keys_still_titles_the_session(rigs, wav):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    r.cloud.script("/ai/saved-session/summary",
                   Answer(200, raw=wide_object(ANSWER_KEYS, title="Greeting", summary="Hello.", provider="p",
                                        model="m").encode()))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription",
                 "--generate-ai-save-metadata"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    stop_and_exit(r, b)
    (entry,) = saves_list(r)
    assert (entry["ai_title"], entry["ai_summary"]) == ("Greeting", "Hello.")
