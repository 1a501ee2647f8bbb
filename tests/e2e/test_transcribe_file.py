"""File input from the command line to a saved session: the provider's view
of the stream, the caption lines, the saved transcript, audio and saves-list
entry; stop by command and by end of input; refused inputs."""
import hashlib
import json
import os
import random
import signal
import time

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import (Rig, error_line, live_delta, pcm_silence, pcm_tone, read_wav, timestamp_of,
                            write_wav, write_wav_chunks)

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HEL = token("Hel", 100, 250, speaker="1")
LO = token("lo", 250, 400, speaker="1")
WOR = token(" wor", 450, 600, final=False, speaker="1")
WORLD = token(" world", 450, 700, speaker="1")
END = {"text": "<end>", "is_final": True}
HOW_NF = token(" How", 800, 950, final=False, speaker="2")
HOW = token(" How", 800, 950, speaker="2")
ARE = token(" are", 950, 1100, speaker="2")
YOU_NF = token(" you?", 1100, 1300, final=False, speaker="2")


async def captions_script(conn):
    # Each message waits until the backend's audio clock is well past the
    # tokens' starts, so the decoder-bias estimate is 0 and times pass as sent.
    await conn.start_request()
    await conn.audio_ms(700)
    await conn.send({"tokens": [HEL, LO, WOR], "final_audio_proc_ms": 400, "total_audio_proc_ms": 600})
    await conn.audio_ms(900)
    await conn.send({"tokens": [WORLD, END, HOW_NF]})
    await conn.send({"tokens": []})
    await conn.audio_ms(1300)
    await conn.send({"tokens": [HOW, ARE, YOU_NF]})
    await conn.wait_client_close()


def wait_file_sent(backend, total_ms, timeout=15):
    backend.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == total_ms, timeout)


def test_file_run_to_saved_session(rigs, tmp_path):
    rig = Rig(scripts=[captions_script])
    rigs.append(rig)
    pcm = pcm_silence(200) + pcm_tone(1800)
    wav = write_wav(str(tmp_path / "speech.wav"), pcm)
    b = rig.start(["--input-source", "file", "--file-path", wav, "--save-transcription", "--record-audio",
                   "--audio-save-format", "wav", "--enable-endpoint-detection"])
    conn = rig.provider.wait_connections(1)
    wait_file_sent(b, 2000)
    b.wait_for(lambda e: e.get("live_final_token_total") == 6)
    started = time.monotonic()
    assert rig.stop_and_wait() == 0
    assert time.monotonic() - started < 5

    # The provider's first frame is the start request, byte for byte.
    assert conn.frames[0][1] == "text"
    assert conn.frames[0][2] == json.dumps({
        "api_key": "provider-key-1", "audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1,
        "model": "stt-rt-v6", "enable_endpoint_detection": True, "enable_speaker_diarization": False,
        "enable_language_identification": False, "language_hints": ["en"]})
    assert conn.headers["authorization"] == "Bearer provider-key-1"
    assert conn.path == "/transcribe-websocket"
    assert conn.extensions == ["permessage-deflate"]

    # 20 ms binary frames, paced in real time, carrying the file exactly once.
    binary = [(t, p) for t, kind, p in conn.frames if kind == "binary"]
    assert [len(p) for _, p in binary] == [640] * 100
    assert b"".join(p for _, p in binary) == pcm
    span = binary[-1][0] - binary[0][0]
    assert 0.85 * 99 * 0.02 <= span <= 99 * 0.02 + 1.5
    for k in (25, 50, 75):
        assert binary[k][0] - binary[0][0] >= 0.85 * k * 0.02

    assert rig.deltas() == [
        live_delta([HEL, LO], [WOR], 2),
        live_delta([WORLD, END], [HOW_NF], 4),
        live_delta([], [], 4),
        live_delta([HOW, ARE], [YOU_NF], 6),
    ]
    assert not [l for l in rig.stdout_without_progress() if not l.startswith('{"schema"')]

    # The cloud saw the user's token, the session id and the app version.
    session = rig.cloud.of("/session")
    assert [r.raw for r in session] == [json.dumps({"access_token": "user-access-token-123",
                                                    "client_session_id": "client-session-7",
                                                    "app_version": "2.4.0"}).encode()]
    assert rig.cloud.of("/heartbeat")[0].body == {"heartbeat_token": "hb-1-0"}

    raw, chunks, saves_list, files = rig.saved()
    assert raw == json.dumps([
        {"speaker": "1", "language": "en", "start_ms": 100, "end_ms": 700, "text": "Hello world",
         "word_times": "0:100 6:450"},
        {"speaker": "2", "language": "en", "start_ms": 800, "end_ms": 1300, "text": "How are you?",
         "word_times": "0:800 4:950 8:1100"},
    ], indent=4)
    transcript = [f for f in files if f.endswith(".json") and f.startswith("processed_")][0]
    ts = timestamp_of(transcript)
    audio_name = f"processed_transcription_{ts}.wav"
    assert saves_list == [{"name": f"Save {ts}", "text_file": transcript, "audio_file": audio_name,
                           "hasTranslations": False}]
    assert list(saves_list[0]) == ["name", "text_file", "audio_file", "hasTranslations"]
    assert read_wav(os.path.join(rig.saves_dir, audio_name)) == (1, 2, 16000, pcm)
    err = b.stderr_lines
    assert "Processed transcription saved to " + os.path.join(rig.saves_dir, transcript) in err
    assert "Audio saved to " + os.path.join(rig.saves_dir, audio_name) in err
    timings = [l.split("=")[0] for l in err if l.startswith("[timing] save_")]
    assert timings == ["[timing] save_transcript_json_ms", "[timing] save_audio_ms", "[timing] save_ai_metadata_ms",
                       "[timing] save_transcription_log_ms", "[timing] save_transcription_log_ms"]


def test_end_of_input_stops_promptly(rigs, tmp_path):
    rig = Rig()
    rigs.append(rig)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(3000))
    b = rig.start(["--input-source", "file", "--file-path", wav])
    conn = rig.provider.wait_connections(1)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms", 0) >= 500)
    started = time.monotonic()
    b.close_stdin()
    assert b.wait_exit(10) == 0
    assert time.monotonic() - started < 5
    assert "[shutdown] stop requested via stdin" not in b.stderr_lines
    assert conn.done.wait(5)
    assert conn.closed_by_client[0] == 1000


@pytest.mark.parametrize("args", [
    ["--input-source", "tape"],
    ["--audio-save-format", "mp3"],
    ["--language-hints"],
    ["--no-such-option"],
    ["--file-path"],
])
def test_bad_options_exit_2(args):
    from backend_proc import BackendHome
    home = BackendHome()
    try:
        r = home.run(["transcribe", *args], timeout=15)
        assert r.returncode == 2
        assert r.stdout == b""
        assert r.stderr.strip()
    finally:
        home.cleanup()


INVALID = "Only uncompressed WAV PCM is supported for file input at the moment."


@pytest.mark.parametrize("kind", ["missing", "text", "eight_bit"])
def test_invalid_audio_files(rigs, tmp_path, kind):
    rig = Rig()
    rigs.append(rig)
    path = str(tmp_path / "input.wav")
    if kind == "text":
        with open(path, "w") as f:
            f.write("this is not audio\n" * 20)
    elif kind == "eight_bit":
        write_wav(path, bytes([128, 200, 60, 128] * 4000), width=1)
    b = rig.start(["--input-source", "file", "--file-path", path, "--save-transcription"])
    assert b.wait_exit(15) == 0
    assert b.lines == [error_line("InvalidAudioFile", INVALID)]
    assert [l for l in b.stderr_lines if l.startswith("Error opening audio file: ")]
    assert not [l for l in b.stderr_lines if l.startswith("[backend]")]
    assert rig.provider.connections == [] and rig.cloud.requests == []
    assert not os.path.exists(rig.saves_dir) or not os.listdir(rig.saves_dir)


def test_a_wide_high_rate_file_streams_in_bounded_memory(rigs, tmp_path):
    # 768 kHz and 64 channels, within what the reader accepts: 98 MB a second,
    # and one 20 ms chunk is 1.9 MB.
    rate, channels, chunks = 768000, 64, 55  # 1.1 s
    chunk = rate // 50 * channels * 2
    rnd = random.Random(3)
    digest = hashlib.sha256()

    def random_chunks():
        for _ in range(chunks):
            data = rnd.randbytes(chunk)
            digest.update(data)
            yield data

    wav = write_wav_chunks(str(tmp_path / "wide.wav"), random_chunks(), rate, channels)
    rig = Rig(provider_max_message=4 * 2 ** 20)
    rigs.append(rig)
    b = rig.start(["--input-source", "file", "--file-path", wav])
    conn = rig.provider.wait_connections(1)
    wait_file_sent(b, 1100, timeout=30)
    assert rig.stop_and_wait() == 0
    assert [len(p) for p in conn.binaries()] == [chunk] * chunks
    assert hashlib.sha256(conn.audio()).digest() == digest.digest()
    # Playback holds about one chunk, never a second of the file.
    assert b.peak_rss_kib < 64 * 1024, b.peak_rss_kib


def test_playback_after_a_freeze_is_paced_not_rushed(rigs, tmp_path):
    # A laptop that sleeps mid-playback, or a stopped process: the audio
    # missed meanwhile is not sent at once when it runs again.
    rig = Rig()
    rigs.append(rig)
    pcm = pcm_tone(6000)
    wav = write_wav(str(tmp_path / "long.wav"), pcm)
    b = rig.start(["--input-source", "file", "--file-path", wav])
    conn = rig.provider.wait_connections(1)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms", 0) >= 1000)
    os.kill(b.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(3)
    finally:
        os.kill(b.proc.pid, signal.SIGCONT)
    resumed = time.monotonic()
    wait_file_sent(b, 6000, timeout=30)
    assert rig.stop_and_wait() == 0
    assert conn.audio() == pcm
    binary = [(t, len(p)) for t, kind, p in conn.frames if kind == "binary"]
    in_next_second = sum(n for t, n in binary if resumed <= t < resumed + 1)
    # 16 kHz mono is 32,000 bytes a second; rushed out, the 3 s missed would
    # come on top. The bound leaves room for a schedule less than 200 ms
    # behind being made up for on a busy machine.
    assert in_next_second <= 1.5 * 32000, in_next_second
    # The rest went out in real time.
    after = [(t, n) for t, n in binary if t >= resumed]
    assert after[-1][0] - resumed >= 0.85 * sum(n for _, n in after) / 32000 - 0.1
