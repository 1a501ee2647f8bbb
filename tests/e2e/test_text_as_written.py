"""Text from outside read as the programs that write it mean it: a provider
message holding a lone surrogate escape (an emoji split across two tokens)
keeps its other tokens, in both modes; a byte-order mark before the first
line of standard input or at the start of .env is no part of what follows."""
import json
import os
import time

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

ALPHA = token("Alpha", 100, 300, speaker="1")
# json.dumps writes each half as its own "\ud83d" / "\ude00" escape.
HIGH = token("\ud83d", 300, 400, speaker="1")
LOW = token("\ude00", 400, 500, speaker="1")
BOM = "\ufeff"


@pytest.mark.parametrize("mode", ["transcribe", "translate"])
def test_a_split_emoji_keeps_the_message(rigs, tmp_path, mode):
    r = Rig(scripts=[caption_once([ALPHA, HIGH, LOW])], mode=mode)
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(3000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 3, timeout=20)
    assert r.stop_and_wait() == 0
    (delta,) = [json.loads(l) for l in r.deltas() if '"finalized_added"' in l]
    assert [t["text"] for t in delta["finalized_added"]] == ["Alpha", "\ufffd", "\ufffd"]
    assert not [l for l in b.stderr_lines if "not JSON" in l]
    _, chunks, _, _ = r.saved()
    assert [c["text"] for c in chunks] == ["Alpha\ufffd\ufffd"]


def audio_of(r):
    (conn,) = r.provider.connections
    return conn.audio_len


def test_a_byte_order_mark_before_the_first_command_is_skipped(rigs, tmp_path):
    r = Rig()
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(20000))
    b = r.start(["--input-source", "file", "--file-path", wav])
    # As a writer that opens its stream with a mark sends it: before the
    # first line only.
    b.send(BOM + "PAUSE")
    r.provider.wait_connections(1, timeout=20)
    time.sleep(1.5)
    paused_at = audio_of(r)
    time.sleep(1.5)
    assert audio_of(r) == paused_at
    assert paused_at < 16000 * 2  # not a second of audio went out
    b.send("RESUME")
    deadline = time.monotonic() + 20
    while audio_of(r) <= paused_at and time.monotonic() < deadline:
        time.sleep(0.1)
    assert audio_of(r) > paused_at
    assert r.stop_and_wait() == 0


def test_a_dotenv_starting_with_a_byte_order_mark_keeps_its_first_variable(rigs, tmp_path):
    r = Rig(scripts=[caption_once([ALPHA])], dotenv=None)
    rigs.append(r)
    with open(os.path.join(r.home.bin_dir, ".env"), "w", encoding="utf-8") as f:
        f.write(f"{BOM}TIRSANO_BACKEND_CLOUD_URL={r.cloud.url}\nTIRSANO_CLIENT_SESSION_ID=from-dotenv\n")
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(3000))
    b = r.start(["--input-source", "file", "--file-path", wav], TIRSANO_BACKEND_CLOUD_URL=None,
                TIRSANO_CLIENT_SESSION_ID=None)
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
    assert r.stop_and_wait() == 0
    assert f"[backend] Cloud URL: {r.cloud.url}" in b.stderr_lines
    assert r.cloud.of("/session")[0].body["client_session_id"] == "from-dotenv"
