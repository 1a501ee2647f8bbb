"""What a run leaves besides captions: the AI title and summary (with a
sign-in token renewed by an "AUTH " line mid-run), and the AAC recording
through the real FFmpeg behind a wrapper that logs its exact arguments: the
live file moved into the saved session or left in place, an encoder that
cannot start or that dies."""
import json
import os
import subprocess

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
            "-threads", "auto", out]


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
    out = calls[0][-1]
    assert os.path.dirname(out) == r.saves_dir
    name = os.path.basename(out)
    assert name.startswith("streaming_audio_") and name.endswith(f"_{pid}.m4a")
    assert calls[0] == live_encoder_args(wrapper, out)
    files = sorted(os.listdir(r.saves_dir))
    if save:
        _, _, saves_list, files = r.saved()
        transcript = [f for f in files if f.endswith(".json") and f.startswith("processed_")][0]
        m4a = f"processed_transcription_{timestamp_of(transcript)}.m4a"
        assert not os.path.exists(out)
        assert saves_list[0]["audio_file"] == m4a
        assert "Audio saved to " + os.path.join(r.saves_dir, m4a) in b.stderr_lines
        kept = os.path.join(r.saves_dir, m4a)
    else:
        assert files == [name]
        kept = out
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


def test_encoder_that_dies_is_reported(rigs, tmp_path):
    r = Rig(scripts=[captions])
    rigs.append(r)
    dying = tmp_path / "ffmpeg-dies"
    dying.write_text("#!/bin/sh\nexit 3\n")
    dying.chmod(0o755)
    b, _ = run_to_stop(r, ["--record-audio", "--save-transcription"], tmp_path, FFMPEG_PATH=str(dying))
    assert r.stop_and_wait(timeout=30) == 0
    warn = [l for l in b.stderr_lines if l.startswith("[warn] live audio encoder")]
    assert warn and "3" in warn[0]
    # The live file it never wrote into is neither kept nor saved as the session's audio.
    _, _, saves_list, files = r.saved()
    assert not [f for f in files if f.startswith("streaming_audio_") or f.endswith(".m4a")]
    assert saves_list[0]["audio_file"] is None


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
