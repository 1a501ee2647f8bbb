"""What the streaming scenarios of both modes share: real WAV files, a
logging FFmpeg wrapper, the fake cloud and provider around one backend run
in the mode given, and readers of the saved session."""
import array
import contextlib
import glob
import json
import math
import os
import random
import stat
import subprocess
import wave

import pytest
import websockets

from backend_proc import BackendHome
from fake_cloud import FakeCloud
from fake_provider import FakeProvider

USER_TOKEN = "user-access-token-123"


def pcm_tone(ms, rate=16000, channels=1, amplitude=8000, freq=440.0, offset_frames=0):
    frames = rate * ms // 1000
    samples = array.array("h")
    for i in range(frames):
        v = int(amplitude * math.sin(2 * math.pi * freq * (i + offset_frames) / rate))
        samples.extend([v] * channels)
    return samples.tobytes()


def pcm_silence(ms, rate=16000, channels=1):
    return bytes(2 * channels * (rate * ms // 1000))


def write_wav(path, data, rate=16000, channels=1, width=2):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(data)
    return path


def write_wav_chunks(path, chunks, rate, channels):
    """A 16-bit WAV file written a chunk at a time from an iterable, so that
    a large file does not make this process large (see
    LiveBackend.wait_exit)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        for data in chunks:
            w.writeframes(data)
    return path


def noise_wav(path, seconds=30, rate=48000):
    """A WAV file of loud noise, for a sound server to play to live capture."""
    rnd = random.Random(11)
    data = array.array("h", (rnd.randint(-9000, 9000) for _ in range(rate * seconds))).tobytes()
    return write_wav(path, data, rate=rate)


def audio_seconds(path):
    """How long an audio file plays, as ffprobe reads it."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", path],
                         capture_output=True, timeout=30, check=True).stdout
    return float(json.loads(out)["format"]["duration"])


def read_wav(path):
    with wave.open(path, "rb") as w:
        return w.getnchannels(), w.getsampwidth(), w.getframerate(), w.readframes(w.getnframes())


def ffmpeg_wrapper(folder, real="/usr/bin/ffmpeg"):
    """An executable that records its arguments (one JSON list a line) and then
    becomes the real FFmpeg, keeping its standard input."""
    path = os.path.join(folder, "ffmpeg-logging")
    log = os.path.join(folder, "ffmpeg-args.jsonl")
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                f"with open({log!r}, 'a') as f:\n    f.write(json.dumps(sys.argv) + '\\n')\n"
                f"os.execv({real!r}, [{real!r}] + sys.argv[1:])\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path, log


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


def wide_object(keys, **members):
    """The compact JSON text of an object of `members`, then `keys` more of
    short distinct names: 90,000 of them make some 1 MiB."""
    head = "".join(f"{json.dumps(k)}:{json.dumps(v, separators=(',', ':'))}," for k, v in members.items())
    return "{" + head + ",".join(f'"k{i:x}":{i % 10}' for i in range(keys)) + "}"


def caption_once(tokens, after_ms=400):
    """A provider script that answers one message once `after_ms` of audio came."""
    async def script(conn):
        await conn.start_request()
        await conn.audio_ms(after_ms)
        await conn.send({"tokens": list(tokens)})
        await conn.wait_client_close()
    return script


def live_script(*tokens):
    """A provider script for live capture: one message once 800 ms of audio
    came, then the finished mark when the audio ends."""
    async def script(conn):
        req = await conn.start_request()
        bytes_per_ms = req["sample_rate"] * req["num_channels"] * 2 / 1000
        await conn.audio_ms(800, bytes_per_ms=bytes_per_ms)
        await conn.send({"tokens": list(tokens)})
        # A pause or a stop ends the audio with an empty text message; answer
        # it as the provider does, with the finished mark.
        await conn._wait(lambda: "" in conn.texts()[1:] or conn.done.is_set(), 120)
        try:
            await conn.send({"finished": True})
        except websockets.ConnectionClosed:
            pass  # the client closed right after its empty message
        await conn.wait_client_close()
    return script


def provider_error(code, message="Service busy"):
    """A provider script that answers the start request with an error code."""
    async def script(conn):
        await conn.start_request()
        await conn.send({"error_code": code, "error_message": message})
        await conn.wait_client_close()
    return script


def live_delta(finalized_added, non_final, total):
    """The exact standard-output line of one provider message."""
    d = {"schema": "v2", "kind": "append" if finalized_added else "noop", "non_final": non_final,
         "live_final_token_total": total}
    if finalized_added:
        d["finalized_added"] = finalized_added
    return json.dumps(d)


def error_line(code, message):
    return json.dumps({"error": code, "message": message})


class Rig:
    """One scenario's world: provider, cloud and a backend home; every part is
    stopped in close()."""

    def __init__(self, scripts=(), refuse=(), provider_default=None, tls_ca=None, provider_ssl=None,
                 host="127.0.0.1", mode="transcribe", provider=None, cloud_class=FakeCloud, dotenv=None,
                 provider_max_message=2 ** 20):
        """`provider`: a started provider of another kind (with url, stop()
        and errors) in place of the scripted WebSocket one; `cloud_class`: the
        kind of cloud to start in front of it; `dotenv`: the text of a .env
        file beside the program; `provider_max_message`: the largest message
        the scripted provider takes."""
        self.mode = mode
        if provider is None:
            kwargs = {"scripts": scripts, "refuse": refuse, "ssl_context": provider_ssl, "host": host,
                      "max_size": provider_max_message}
            if provider_default is not None:
                kwargs["default"] = provider_default
            provider = FakeProvider(**kwargs).start()
        self.provider = provider
        self.cloud = cloud_class(self.provider.url, tls_ca=tls_ca, host=host).start()
        self.home = BackendHome(dotenv=dotenv)
        self.backend = None

    @property
    def saves_dir(self):
        return os.path.join(self.home.appdata, "tirsano", "saves")

    def env(self, **extra):
        env = {"TIRSANO_BACKEND_CLOUD_URL": self.cloud.url, "SUPABASE_ACCESS_TOKEN": USER_TOKEN,
               "TIRSANO_CLIENT_SESSION_ID": "client-session-7", "TIRSANO_DESKTOP_APP_VERSION": "2.4.0",
               "TIRSANO_HEARTBEAT_INTERVAL_S": "1"}
        env.update(extra)
        return env

    def start(self, args, **env):
        self.backend = self.home.start([self.mode, *args], **self.env(**env))
        return self.backend

    def deltas(self):
        """The LiveDelta lines, as printed."""
        return [l for l in self.backend.lines if l.startswith('{"schema"')]

    def stdout_without_progress(self):
        return [l for l in self.backend.lines if not l.startswith('{"event": "progress"')]

    def stop_and_wait(self, timeout=15):
        self.backend.send("__STOP__")
        status = self.backend.wait_exit(timeout)
        # The process's connections ended with it; what they carried is read
        # only once the provider has recorded all of it.
        for conn in list(getattr(self.provider, "connections", ())):
            if hasattr(conn, "wait_done"):
                conn.wait_done(10)
        return status

    def saved(self):
        """(chunks text as written, chunks, saves list, files of the saves dir)."""
        files = sorted(os.listdir(self.saves_dir)) if os.path.isdir(self.saves_dir) else []
        transcripts = glob.glob(os.path.join(self.saves_dir, "processed_transcription_*.json"))
        assert len(transcripts) == 1, files
        with open(transcripts[0], "rb") as f:
            raw = f.read()
        with open(os.path.join(self.saves_dir, "saves_list.json")) as f:
            saves_list = json.load(f)
        return raw.decode("ascii"), json.loads(raw), saves_list, files

    def close(self):
        if self.backend is not None:
            self.backend.kill()
        self.cloud.stop()
        self.provider.stop()
        self.home.cleanup()
        assert not self.provider.errors, self.provider.errors


@contextlib.contextmanager
def app_data_on_tmpfs(rig, size):
    """The rig's app data on a tmpfs of `size` ("64k", "16m") for the
    block; the test is skipped where mounting is not allowed (it needs
    root). Its backend is ended before the tmpfs goes."""
    appdata = rig.home.appdata
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},nosuid,nodev", "tmpfs", appdata],
                             capture_output=True, timeout=10)
    if mounted.returncode != 0:
        pytest.skip("mounting a small tmpfs needs root (CAP_SYS_ADMIN): " + mounted.stderr.decode().strip())
    try:
        yield appdata
    finally:
        if rig.backend is not None:
            rig.backend.kill()
        subprocess.run(["umount", "--lazy", appdata], capture_output=True, timeout=10)


def timestamp_of(transcript_name):
    return transcript_name[len("processed_transcription_"):-len(".json")]


@pytest.fixture
def rigs():
    """A list a test appends its Rigs to; each is closed after the test."""
    holder = []
    yield holder
    for r in holder:
        r.close()


def moved(t, offset, speaker=None):
    """A token as shown after its times moved by `offset` (and its speaker renumbered)."""
    t = dict(t, start_ms=t["start_ms"] + offset, end_ms=t["end_ms"] + offset)
    if speaker is not None:
        t["speaker"] = speaker
    return t
