"""What a run leaves besides captions: the AI title and summary (with a
sign-in token renewed by an "AUTH " line mid-run), and the AAC recording
through the real FFmpeg behind a wrapper that logs its exact arguments: the
live file moved into the saved session or left in place, an encoder that
cannot start, one slow to start that still gives the AAC file; and the WAV
recording that stands in for an encoder that fails or hangs, or an encode
after the run that does."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from fake_cloud import Answer
from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import (Rig, caption_once, ffmpeg_wrapper, pcm_tone, read_jsonl, read_wav, timestamp_of,
                            write_wav, write_wav_chunks)

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 100, 300, speaker="1")
WORLD = token(" world", 300, 400, speaker="1")


async def captions(conn):
    await conn.start_request()
    await conn.audio_ms(600)
    await conn.send({"tokens": [HELLO, WORLD]})
    await conn.wait_client_close()




def run_to_stop(r, args, tmp_path, ms=1500, **env):
    pcm = pcm_tone(ms)
    wav = write_wav(str(tmp_path / "in.wav"), pcm)
    b = r.start(["--input-source", "file", "--file-path", wav, *args], **env)
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=20)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == ms, timeout=20)
    return b, pcm


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate",
                          "-show_entries", "format=duration", "-of", "json", path],
                         capture_output=True, timeout=30, check=True).stdout
    data = json.loads(out)
    s = data["streams"][0]
    return s["codec_name"], s["channels"], int(s["sample_rate"]), float(data["format"]["duration"])


def test_ai_title_uses_the_token_renewed_mid_run(rigs, tmp_path):
    r = Rig(scripts=[captions])
    rigs.append(r)
    r.cloud.script("/ai/saved-session/summary",
                   Answer(200, {"title": "  Greeting \n the  world ", "summary": "Someone says hello.",
                                "provider": "mistral", "model": "small-1"}))
    b, _ = run_to_stop(r, ["--save-transcription", "--generate-ai-save-metadata"], tmp_path)
    b.send("AUTH   fresh-token-456  ")
    assert r.stop_and_wait(timeout=30) == 0

    assert r.cloud.of("/session")[0].body["access_token"] == "user-access-token-123"
    (summary,) = r.cloud.of("/ai/saved-session/summary")
    assert summary.body["access_token"] == "fresh-token-456"
    assert summary.body["chunks"] == [{"text": "Hello world", "translation": "", "speaker": "1", "language": "en",
                                       "start_ms": 100, "end_ms": 400}]
    _, _, saves_list, files = r.saved()
    (entry,) = saves_list
    assert entry["name"] == "Greeting the world" == entry["ai_title"]
    assert (entry["ai_summary"], entry["ai_provider"], entry["ai_model"]) == \
        ("Someone says hello.", "mistral", "small-1")
    assert entry["ai_generated_at"] and entry["ai_source_hash"]
    assert "[ai] Saved-session title and summary generated" in b.stderr_lines
    assert not [l for l in b.stderr_lines if "fresh-token-456" in l or "user-access-token-123" in l]


def test_ai_endpoint_failure_is_a_warning(rigs, tmp_path):
    r = Rig(scripts=[captions])
    rigs.append(r)
    r.cloud.script("/ai/saved-session/summary", Answer(500, {"detail": "down"}))
    b, _ = run_to_stop(r, ["--save-transcription", "--generate-ai-save-metadata"], tmp_path)
    assert r.stop_and_wait(timeout=30) == 0
    assert "[warn] Skipping AI saved-session metadata: AI summary endpoint failed (500)" in b.stderr_lines
    assert "[ai] Saved-session title and summary generated" not in b.stderr_lines
    _, _, saves_list, _ = r.saved()
    assert saves_list[0]["name"].startswith("Save ") and "ai_title" not in saves_list[0]
    timing = [l.split("=")[0] for l in b.stderr_lines if l.startswith("[timing] save_")]
    assert timing[2:4] == ["[timing] save_ai_metadata_ms", "[timing] save_transcription_log_ms"]


def live_encoder_args(wrapper, out):
    return [wrapper, "-y", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", "pipe:0", "-vn", "-c:a", "aac",
            "-profile:a", "aac_low", "-b:a", "320k", "-movflags", "+faststart", "-ar", "16000", "-ac", "2",
            "-threads", "auto", "-f", "ipod", out]


@pytest.mark.parametrize("save", [True, False])
def test_live_aac_recording(rigs, tmp_path, save):
    r = Rig(scripts=[captions])
    rigs.append(r)
    wrapper, log = ffmpeg_wrapper(str(tmp_path))
    args = ["--record-audio"] + (["--save-transcription"] if save else [])
    b, pcm = run_to_stop(r, args, tmp_path, FFMPEG_PATH=wrapper)
    pid = b.proc.pid
    assert r.stop_and_wait(timeout=40) == 0

    calls = read_jsonl(log)
    assert len(calls) == 1  # only the live encoder: no encode after the run
    # It writes through the backend's open file, never through the folder.
    through = calls[0][-1]
    assert re.fullmatch(rf"/proc/{pid}/fd/\d+", through), through
    assert calls[0] == live_encoder_args(wrapper, through)
    files = sorted(os.listdir(r.saves_dir))
    if save:
        _, _, saves_list, files = r.saved()
        transcript = [f for f in files if f.endswith(".json") and f.startswith("processed_")][0]
        m4a = f"processed_transcription_{timestamp_of(transcript)}.m4a"
        assert not [f for f in files if f.startswith("streaming_audio_")]
        assert saves_list[0]["audio_file"] == m4a
        # The WAV recorded beside the encoder is gone once its file is placed.
        assert [f for f in files if f.endswith((".wav", ".m4a"))] == [m4a]
        assert "Audio saved to " + os.path.join(r.saves_dir, m4a) in b.stderr_lines
        kept = os.path.join(r.saves_dir, m4a)
    else:
        (name,) = files
        assert name.startswith("streaming_audio_") and name.endswith(f"_{pid}.m4a")
        kept = os.path.join(r.saves_dir, name)
    codec, channels, rate, duration = probe(kept)
    assert (codec, channels, rate) == ("aac", 2, 16000)
    assert abs(duration - 1.5) < 0.2


@pytest.mark.parametrize("ffmpeg_later", [False, True])
def test_encoder_that_cannot_start_keeps_pcm(rigs, tmp_path, ffmpeg_later):
    r = Rig(scripts=[captions])
    rigs.append(r)
    foreign = tmp_path / "someone-elses.m4a"
    foreign.write_bytes(b"not ours")
    tools = tmp_path / "tools"
    tools.mkdir()
    b, pcm = run_to_stop(r, ["--record-audio", "--save-transcription"], tmp_path,
                         PATH="/nonexistent-bin", FFMPEG_PATH=str(tools / "ffmpeg-logging"),
                         TIRSANO_STREAMED_AUDIO_PATH=str(foreign))
    assert [l for l in b.stderr_lines if l.startswith("[warn] live audio encoder not started; recording to a WAV file: ")]
    if ffmpeg_later:
        # FFmpeg appears before the save: the recorded PCM is encoded after the run.
        wrapper, log = ffmpeg_wrapper(str(tools))
    assert r.stop_and_wait(timeout=30) == 0
    err = b.stderr_lines
    _, _, saves_list, files = r.saved()
    audio_name = saves_list[0]["audio_file"]
    if ffmpeg_later:
        (call,) = read_jsonl(log)
        out = os.path.join(r.saves_dir, audio_name)
        assert audio_name.endswith(".m4a")
        assert call[:4] == [wrapper, "-y", "-nostdin", "-i"] and call[4].endswith(".wav")
        assert call[5:-1] == ["-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "320k", "-movflags",
                              "+faststart", "-ar", "16000", "-ac", "2"]
        # Encoded beside the session's file under a temporary name, then renamed.
        assert call[-1].startswith(out + ".") and call[-1].endswith(".tmp.m4a")
        assert not os.path.exists(call[4]) and not os.path.exists(call[-1])
        codec, channels, rate, duration = probe(out)
        assert (codec, channels, rate) == ("aac", 2, 16000) and abs(duration - 1.5) < 0.2
        assert "Audio saved to " + out in err
    else:
        assert [l for l in err if l.startswith("[warn] AAC encode failed (") and l.endswith("); falling back to WAV")]
        assert audio_name.endswith(".wav")
        assert read_wav(os.path.join(r.saves_dir, audio_name)) == (1, 2, 16000, pcm)
    assert not [f for f in files if f.startswith("streaming_audio_")]
    # The inherited path is not this run's live file: untouched.
    assert foreign.read_bytes() == b"not ours"


@pytest.mark.parametrize("save", [True, False])
def test_wav_recording_is_written_through(rigs, tmp_path, save):
    r = Rig(scripts=[captions])
    rigs.append(r)
    args = ["--record-audio", "--audio-save-format", "wav"] + (["--save-transcription"] if save else [])
    b, pcm = run_to_stop(r, args, tmp_path)
    # Mid-run the recording is on disk, a playable WAV of each whole second sent.
    (name,) = os.listdir(r.saves_dir)
    assert name.startswith("streaming_audio_") and name.endswith(f"_{b.proc.pid}.wav")
    assert read_wav(os.path.join(r.saves_dir, name)) == (1, 2, 16000, pcm[:32000])
    assert r.stop_and_wait(timeout=30) == 0
    if save:
        _, _, saves_list, files = r.saved()
        audio_name = saves_list[0]["audio_file"]
        assert audio_name.startswith("processed_transcription_") and audio_name.endswith(".wav")
        assert read_wav(os.path.join(r.saves_dir, audio_name)) == (1, 2, 16000, pcm)
        assert not [f for f in files if f.startswith("streaming_audio_")]
    else:
        assert os.listdir(r.saves_dir) == []


def ffmpeg_stand_in(folder, body):
    """An executable `ffmpeg` in `folder` that runs `body` (sh), with its
    output file in $last; tools by their full path, since a run may have no
    PATH to find them on."""
    path = os.path.join(folder, "ffmpeg")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nfor a; do last=$a; done\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def wav_stands_in(why):
    return re.compile(re.escape("[warn] Live AAC file not used (the encoder ") + why +
                      re.escape("); saving the WAV recording"))


STOP_TO_EXIT_S = 20


# The live encoder as each way it can fail: the session keeps the WAV
# recording, whole, and one line says why; a stop still ends the run in
# time. The real FFmpeg at 48 kHz is the control; behind a wait it is the
# encoder that is slow to start.
@pytest.mark.parametrize("encoder, rate, channels, ms, why", [
    ("exit 1", 16000, 1, 1500, r"exited early with status 1 at 0\.\d s of audio"),
    # Reads nothing for 3 s, past its pipe's two seconds of audio: what is
    # left waits for it, and the encoded file is the session's audio.
    ('/bin/sleep 3\nexec /usr/bin/ffmpeg "$@"', 16000, 1, 4000, None),
    ("trap '' TERM\n/bin/cat > /dev/null\nexec /bin/sleep 600", 16000, 1, 1500,
     re.escape("was cut short by the stop: no time left before exit")),
    ('/bin/cat > /dev/null\n: > "$last"\nexit 0', 16000, 1, 1500, "wrote nothing"),
    # AAC takes no rate above 96 kHz. On a busy machine the refusal may come
    # only after the last audio went in, and is told then.
    ("/usr/bin/ffmpeg", 192000, 2, 1500, r"exited (early with status 1 at \d+\.\d s of audio|with status 1)"),
    ("/usr/bin/ffmpeg", 48000, 2, 1500, None),
], ids=["exits-at-once", "reads-late", "hangs-ignoring-sigterm", "writes-nothing", "real-ffmpeg-192k",
        "real-ffmpeg-48k"])
def test_the_live_encoder_never_costs_the_audio(rigs, tmp_path, encoder, rate, channels, ms, why):
    r = Rig(scripts=[captions])
    rigs.append(r)
    ffmpeg = encoder if encoder == "/usr/bin/ffmpeg" else ffmpeg_stand_in(str(tmp_path), encoder)
    pcm = pcm_tone(ms, rate, channels)
    wav = write_wav(str(tmp_path / "in.wav"), pcm, rate, channels)
    b = r.start(["--input-source", "file", "--file-path", wav, "--record-audio", "--save-transcription"],
                FFMPEG_PATH=ffmpeg)
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=20)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == ms, timeout=20)
    # The sender never waited on the encoder: every chunk reached the
    # provider in time, and a progress line came for each 100 ms of it.
    conn = r.provider.connections[0]
    deadline = time.monotonic() + 5
    while conn.audio_len < len(pcm) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert conn.audio_len == len(pcm)
    progress = [e["current_ms"] for e in b.json_lines() if e.get("event") == "progress"]
    assert progress == list(range(100, ms + 1, 100))
    b.send("__STOP__")
    stopped = time.monotonic()
    assert b.wait_exit(STOP_TO_EXIT_S + 10) == 0
    assert time.monotonic() - stopped <= STOP_TO_EXIT_S

    _, _, saves_list, files = r.saved()
    audio = saves_list[0]["audio_file"]
    warns = [l for l in b.stderr_lines if l.startswith("[warn] Live AAC file")]
    if why is None:
        assert audio.endswith(".m4a") and warns == []
        codec, out_channels, out_rate, duration = probe(os.path.join(r.saves_dir, audio))
        assert (codec, out_channels, out_rate) == ("aac", 2, rate) and abs(duration - ms / 1000) < 0.2
    else:
        assert audio.endswith(".wav")
        assert read_wav(os.path.join(r.saves_dir, audio)) == (channels, 2, rate, pcm)
        assert len(warns) == 1 and wav_stands_in(why).fullmatch(warns[0]), b.stderr_lines
        assert "Audio saved to " + os.path.join(r.saves_dir, audio) in b.stderr_lines
    # Nothing else is left: no WAV beside the encoded file, no encoder's file.
    assert [f for f in files if f.endswith((".wav", ".m4a"))] == [audio]


# A run that saves nothing leaves its live file in the saves folder when it
# holds the run's audio, known whole or not, and nothing when its encoder
# took the audio but wrote none; the WAV recorded beside it goes either way.
@pytest.mark.parametrize("encoder, left", [
    ('/usr/bin/ffmpeg "$@"\nexit 1', True),
    ('/bin/cat > /dev/null\n: > "$last"\nexit 0', False),
    ("exit 1", False),
], ids=["plays-but-fails", "writes-nothing", "exits-at-once"])
def test_a_run_that_saves_nothing_leaves_a_live_file_only_with_audio(rigs, tmp_path, encoder, left):
    r = Rig(scripts=[captions])
    rigs.append(r)
    b, _ = run_to_stop(r, ["--record-audio"], tmp_path, FFMPEG_PATH=ffmpeg_stand_in(str(tmp_path), encoder))
    pid = b.proc.pid
    assert r.stop_and_wait(timeout=STOP_TO_EXIT_S + 10) == 0
    files = os.listdir(r.saves_dir)
    if left:
        (name,) = files
        assert name.startswith("streaming_audio_") and name.endswith(f"_{pid}.m4a")
        codec, channels, rate, duration = probe(os.path.join(r.saves_dir, name))
        assert (codec, channels, rate) == ("aac", 2, 16000) and abs(duration - 1.5) < 0.2
    else:
        assert files == []


# The encode after the run (FFmpeg could not start when the run did, and is
# there by the stop): the real FFmpeg gives the .m4a and no WAV is left; one
# that hangs is ended at once by a signal during the save, and the WAV kept.
@pytest.mark.parametrize("encoder", ["real", "hangs"])
def test_the_encode_after_the_run(rigs, tmp_path, encoder):
    r = Rig(scripts=[captions])
    rigs.append(r)
    tools = tmp_path / "tools"
    tools.mkdir()
    started = tools / "encode-started"
    pcm = pcm_tone(1500, 48000, 2)
    wav = write_wav(str(tmp_path / "in.wav"), pcm, 48000, 2)
    b = r.start(["--input-source", "file", "--file-path", wav, "--record-audio", "--save-transcription"],
                PATH="/nonexistent-bin", FFMPEG_PATH=str(tools / "ffmpeg"))
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=20)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == 1500, timeout=20)
    if encoder == "real":
        os.symlink("/usr/bin/ffmpeg", tools / "ffmpeg")
    else:
        ffmpeg_stand_in(str(tools), f": > '{started}'\ntrap '' TERM\nexec /bin/sleep 600")
    b.send("__STOP__")
    if encoder == "hangs":
        deadline = time.monotonic() + 10
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert started.exists()
        b.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        assert b.wait_exit(STOP_TO_EXIT_S) == 0
        assert time.monotonic() - signalled < 2.5
    else:
        assert b.wait_exit(STOP_TO_EXIT_S) == 0

    _, _, saves_list, files = r.saved()
    audio = saves_list[0]["audio_file"]
    if encoder == "real":
        assert audio.endswith(".m4a")
        codec, channels, rate, duration = probe(os.path.join(r.saves_dir, audio))
        assert (codec, channels, rate) == ("aac", 2, 48000) and abs(duration - 1.5) < 0.2
    else:
        assert audio.endswith(".wav")
        assert read_wav(os.path.join(r.saves_dir, audio)) == (2, 2, 48000, pcm)
        assert "[warn] AAC encode failed (FFmpeg was cut short by a stop during the save); falling back to WAV" \
            in b.stderr_lines
    assert [f for f in files if f.endswith((".wav", ".m4a"))] == [audio]


@pytest.mark.parametrize("rate, channels, chunks", [(768000, 64, 25), (192000, 8, 100)])
def test_saving_a_wide_high_rate_recording_stays_small(rigs, tmp_path, rate, channels, chunks):
    # The save looks for the first voice in the recording (the audio clock
    # is off): silence, so the whole file is read.
    chunk = rate // 50 * channels * 2
    wav = write_wav_chunks(str(tmp_path / "wide.wav"), (bytes(chunk) for _ in range(chunks)), rate, channels)
    r = Rig(scripts=[caption_once([HELLO, WORLD], after_ms=1)], provider_max_message=4 * 2 ** 20)
    rigs.append(r)
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription", "--record-audio",
                 "--audio-save-format", "wav", "--disable-mta"])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2, timeout=30)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == chunks * 20, timeout=30)
    assert r.stop_and_wait(timeout=30) == 0
    _, saved, saves_list, _ = r.saved()
    assert [(c["text"], c["start_ms"]) for c in saved] == [("Hello world", 100)]
    assert os.path.getsize(os.path.join(r.saves_dir, saves_list[0]["audio_file"])) == 44 + chunks * chunk
    # Near what playing takes (one chunk of up to 2 MB at a time), never a
    # size the format implies (30 s of it would be 2.8 GiB).
    assert b.peak_rss_kib < 64 * 1024, b.peak_rss_kib
