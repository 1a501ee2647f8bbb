"""The timeline without the audio clock (--disable-mta): the initial
correction per connection, the reconnect offset (in both modes, after a seek
and with the live encoder), the one-time global start bias, and the
alignment of the saved transcript to the first voiced audio."""
import json
import os
import re

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import moved, Rig, live_delta, pcm_silence, pcm_tone, read_wav, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 2000, 2300, speaker="1")
THERE = token(" there.", 2300, 2600, speaker="1")
AGAIN = token(" Again", 100, 400, speaker="1")




def test_fallback_offsets_and_saved_alignment(rigs, tmp_path):
    async def first(conn):
        await conn.start_request()
        await conn.audio_ms(2400)  # recorded audio past the first start: the correction is held at -150
        await conn.send({"tokens": [HELLO, THERE]})
        await conn.audio_ms(3000)
        await conn.close(1000, "renew")

    async def second(conn):
        await conn.start_request()
        await conn.audio_ms(200)
        await conn.send({"tokens": [AGAIN]})
        await conn.wait_client_close()

    r = Rig(scripts=[first, second])
    rigs.append(r)
    # 1 s of silence, then a loud tone: the voice onset is the third loud
    # 10 ms window, frame 102 * 160, so 1020 ms.
    pcm = pcm_silence(1000) + pcm_tone(3000, amplitude=12000)
    wav = write_wav(str(tmp_path / "late_voice.wav"), pcm)
    b = r.start(["--input-source", "file", "--file-path", wav, "--disable-mta", "--record-audio",
                 "--audio-save-format", "wav", "--save-transcription", "--debug-raw-log"],
                TIRSANO_DISABLE_MTA="0")
    b.wait_for(lambda e: e.get("live_final_token_total") == 3, timeout=30)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == 4000, timeout=20)
    assert r.stop_and_wait() == 0

    c0, c1 = r.provider.connections
    assert c0.audio() + c1.audio() == pcm
    recorded0 = len(c0.audio()) // 32
    # First connection: offset 0, then the initial correction -150 moves it to 150.
    # Second: last end 2750, recorded audio far ahead, so +40 (2790); its own
    # correction is held at -150 again: 2940.
    assert r.deltas() == [
        live_delta([moved(HELLO, 150), moved(THERE, 150)], [], 2),
        live_delta([moved(AGAIN, 2940, "2")], [], 3),
    ]
    err = b.stderr_lines
    init = [l for l in err if l.startswith("[sync_init] ")]
    assert len(init) == 2
    assert re.fullmatch(r"\[sync_init\] first_start=2000ms audio_sent=(\d+)ms delta=(-\d+)ms corr=-150ms "
                        r"new_offset=150ms", init[0])
    assert re.fullmatch(r"\[sync_init\] first_start=100ms audio_sent=(\d+)ms delta=(-\d+)ms corr=-150ms "
                        r"new_offset=2940ms", init[1])
    assert f"[sync] reconnect offset last_end=2750 audio_ms={recorded0} delta=40 -> session_offset_ms=2790" in err
    assert not [l for l in err if l.startswith(("[sync_bias]", "[sync_mta]", "[bias_mta]"))]

    # The save moves every time 1050 ms earlier: the earliest chunk (2150)
    # lands 80 ms after the voice onset at 1020.
    raw, chunks, saves_list, files = r.saved()
    assert chunks == [
        {"speaker": "1", "language": "en", "start_ms": 1100, "end_ms": 1700, "text": "Hello there.",
         "word_times": "0:1100 6:1400"},
        {"speaker": "2", "language": "en", "start_ms": 1990, "end_ms": 2290, "text": "Again", "word_times": "0:1990"},
    ]
    audio = [f for f in files if f.endswith(".wav")]
    assert len(audio) == 1 and read_wav(os.path.join(r.saves_dir, audio[0]))[3] == pcm


@pytest.mark.parametrize("flags,bias", [([], 400), (["--enable-endpoint-detection"], 880)])
def test_global_start_bias_without_recording(rigs, tmp_path, flags, bias):
    early = token("Um", 599, 700)
    late = token(" yes", 1000, 1200)

    async def captions(conn):
        await conn.start_request()
        await conn.audio_ms(300)
        await conn.send({"tokens": [early]})
        await conn.send({"tokens": [late]})
        await conn.wait_client_close()

    r = Rig(scripts=[captions])
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(2000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--disable-mta", "--debug-raw-log", *flags])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=20)
    assert r.stop_and_wait() == 0
    # 599 is below the 600 ms floor: no bias; 1000 gets it, held at 400
    # without recording or endpoint detection.
    assert r.deltas() == [live_delta([early], [], 1), live_delta([moved(late, -bias)], [], 2)]
    err = b.stderr_lines
    assert f"[sync_bias] applied global_bias_ms={bias}ms; new session_offset_ms=0" in err
    assert err.count("[sync_init_skip] audio_sent=0ms < 300ms; deferring initial correction") == 2
    first = [l for l in err if l.startswith("[sync_first] ")]
    assert first == ["[sync_first] token_start=599ms audio_sent=0ms delta=599ms offset=0"]
    logs = os.path.join(r.home.appdata, "tirsano", "logs")
    (log_name,) = os.listdir(logs)
    assert f"[debug] condensed transcription log: {os.path.join(logs, log_name)}" in err
    with open(os.path.join(logs, log_name)) as f:
        records = [json.loads(l) for l in f]
    assert records[0] == {"m": {"a": 0, "d": None, "b": None}, "p": 0,
                          "s": [{"t": "Um", "s": 599, "e": 700, "l": "en", "f": 1, "c": 0.9}]}
    assert records[1]["p"] == 0 and records[1]["s"][0]["s"] == 1000 - bias


@pytest.mark.parametrize("mode,flags", [
    ("transcribe", ["--audio-save-format", "wav"]),  # the recording held in memory
    ("translate", ["--enable-translation"]),  # the live encoder holds the recording
])
def test_reconnect_offset_reads_the_audio_sent_after_a_seek(rigs, tmp_path, mode, flags):
    said = token("Said", 1500, 1800)

    async def first(conn):
        await conn.start_request()
        await conn.audio_ms(2500)  # 1 s before the seek, 1.5 s after it
        await conn.send({"tokens": [said]})
        await conn.close(1011, "hiccup")

    r = Rig(scripts=[first], mode=mode)
    rigs.append(r)
    wav = write_wav(str(tmp_path / "long.wav"), pcm_tone(30000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--disable-mta", "--record-audio", "--debug-raw-log",
                 *flags])
    c0 = r.provider.wait_connections(1)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms", 0) >= 1000)
    b.send("SEEK 20000")
    r.provider.wait_connections(2, timeout=20)
    line = b.wait_for(lambda l: l.startswith("[sync] reconnect offset "), stream="stderr")
    assert r.stop_and_wait() == 0
    # The recorded length is what reached the provider (about 2.5 s), not the
    # file position the seek moved to (past 21 s) nor an empty in-memory
    # recording: the correction is +40 (last end 1950 after the -150 initial
    # correction).
    sent_ms = len(c0.audio()) // 32
    assert 2500 <= sent_ms < 4000
    assert f" audio_ms={sent_ms} delta=40 -> session_offset_ms=1990" in line, line
