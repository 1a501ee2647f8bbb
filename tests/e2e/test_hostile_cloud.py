"""A cloud service that misbehaves at the transport level (an answer dripped
a byte at a time, header lines without end, no answer): whatever it does,
a stop (__STOP__, SIGINT or the end of standard input) ends the run within
20 s with the session saved, and memory stays small."""
import os
import signal
import time

import pytest

from fake_provider import token
from raw_cloud import DripBytes, DripHeaderLines, RawCloud, Silent
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

STOP_TO_EXIT_S = 20
PEAK_RSS_KIB = 100 * 1024


def stop(backend, how):
    if how == "__STOP__":
        backend.send("__STOP__")
    elif how == "end of input":
        backend.close_stdin()
    else:
        backend.proc.send_signal(signal.SIGINT)


@pytest.fixture
def wav(tmp_path):
    # Longer than any case runs: the run ends by the stop, not the file's end.
    return write_wav(str(tmp_path / "a.wav"), pcm_tone(30000))


@pytest.mark.parametrize("path,behaviour,how,env", [
    ("/session", DripBytes(1.0, body={"soniox_key": "k"}), "__STOP__", {}),
    ("/session", DripHeaderLines(2.0), "end of input", {}),
    ("/heartbeat", DripHeaderLines(2.0), "__STOP__", {}),
    ("/heartbeat", DripBytes(1.0, body={"next_heartbeat_token": "x"}), "SIGINT", {}),
    # A beat's own time-out may be long; the stop does not wait for it.
    ("/heartbeat", Silent(), "__STOP__", {"TIRSANO_HEARTBEAT_TIMEOUT_S": "60"}),
], ids=["session-drips-bytes", "session-drips-header-lines", "heartbeat-drips-header-lines",
        "heartbeat-drips-bytes", "heartbeat-never-answers"])
def test_a_stop_ends_the_run_with_the_save(rigs, wav, path, behaviour, how, env):
    r = Rig(scripts=[caption_once([token("Hello", 100, 400)])], cloud_class=RawCloud)
    rigs.append(r)
    streaming = path == "/heartbeat"
    if streaming:
        r.cloud.script("/heartbeat", None, behaviour)  # the first beat is answered, the next one not
    else:
        r.cloud.script("/session", behaviour)
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"], **env)
    if streaming:
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=15)
    r.cloud.wait_requests(path, 2 if streaming else 1, timeout=15)
    time.sleep(1.5)  # well into the hostile answer

    stop(b, how)
    stopped = time.monotonic()
    assert b.wait_exit(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < STOP_TO_EXIT_S

    raw, chunks, saves_list, files = r.saved()
    assert [entry["text_file"] for entry in saves_list] == \
        [f for f in files if f.startswith("processed_transcription_") and f.endswith(".json")]
    assert [c["text"] for c in chunks] == (["Hello"] if streaming else [])
    assert b.peak_rss_kib < PEAK_RSS_KIB
    # A stop is no failure of the cloud: nothing reported for it.
    assert not [l for l in b.lines if l.startswith('{"error"')]
    assert not [l for l in b.stderr_lines if l.startswith(("[heartbeat] failed", "[session] failed"))]
