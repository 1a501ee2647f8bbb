"""What the machine does to a run, and what the run still saves: its own
recording filling a small disk, a file-size limit met by the recording, the
transcript or the saves list, the saves folder renamed or removed mid-run,
recording names an earlier run took, a PATH whose empty entry is the
working directory, stop signals blocked and SIGCHLD ignored by the launcher,
a file-creation mask that takes the owner's own bits, and the descriptors
and signal state the live encoder starts with (a microphone run's, with its
sound server: test_live_encoder_descriptors.py)."""
import json
import os
import pathlib
import pwd
import shutil
import signal
import stat
import sys
import time
import wave

import pytest

from backend_proc import LiveBackend, children
from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, app_data_on_tmpfs, audio_seconds, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = [sys.executable, os.path.join(HERE, "inherit_launcher.py")]
HELLO = token("Hello", 100, 300, speaker="1")
STOP_TO_EXIT_S = 20


def file_run(rig, tmp_path, args, ms=2000, rate=16000, channels=1, launcher=(), **env):
    """A WAV file played to its end, its caption shown; the run then waits
    for its stop."""
    wav = write_wav(str(tmp_path / "in.wav"), pcm_tone(ms, rate=rate, channels=channels), rate=rate,
                    channels=channels)
    argv = [rig.mode, "--input-source", "file", "--file-path", wav, "--save-transcription", *args]
    rig.backend = LiveBackend(rig.home, argv, rig.env(**env), launcher=launcher)
    rig.backend.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
    rig.backend.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == ms, timeout=20)
    return rig.backend


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def saved_entry(rig):
    """The one transcript's entry in the saves list."""
    _, _, saves_list, files = rig.saved()
    (entry,) = saves_list
    assert entry["text_file"] in files
    return entry


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def encoder_pid(backend, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for child in children(backend.proc.pid):
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    if b"pipe:0" in f.read().split(b"\0"):
                        return child
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError("no live encoder among the backend's children")


SIGNAL_STATE_STANDIN = os.environ.get("TIRSANO_SIGNAL_STATE_STANDIN_BIN", "")


def recording_signal_state(tmp_path):
    """Environment that runs the live encoder through a stand-in which writes
    the blocked and ignored signal sets it was started with (hexadecimal) to
    a file, then execs FFmpeg; and that file. A running FFmpeg's own mask
    would show its threads' start-ups, when the C library blocks every
    signal for the moment of the clone."""
    if not SIGNAL_STATE_STANDIN:
        pytest.skip("needs TIRSANO_SIGNAL_STATE_STANDIN_BIN")
    ffmpeg = shutil.which("ffmpeg")
    assert ffmpeg, "ffmpeg not on PATH"
    out = tmp_path / "encoder-signal-state"
    env = {"FFMPEG_PATH": SIGNAL_STATE_STANDIN, "SIGNAL_STATE_FILE": str(out), "SIGNAL_STATE_EXEC": ffmpeg}
    return env, out


# Signals 32 and 33 belong to the C library (its cancellation and set-ID
# broadcast): its posix_spawn leaves them ignored in the child, and no
# program may use them.
C_LIBRARY_OWN_SIGNALS = (1 << 31) | (1 << 32)


def read_signal_state(path):
    with open(path) as f:
        return {k: v.strip() for k, v in (l.split(":", 1) for l in f)}


def open_descriptors(pid):
    return {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}


def assert_encoder_holds_only_its_own(rig, encoder, timeout=10):
    """The encoder's descriptors: the three standard ones, and what it opened
    itself, its output file. An inherited one stays for good; one its loader
    holds while it starts (a library, seen on two busy cores) goes, so they
    are judged once it holds its output."""
    deadline = time.monotonic() + timeout
    while True:
        held = open_descriptors(encoder)
        others = [target for fd, target in held.items() if fd > 2]
        own = [t.startswith(rig.saves_dir + "/streaming_audio_") and t.endswith(".m4a") for t in others]
        if (own and all(own)) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert sorted(held)[:3] == [0, 1, 2]
    assert own and all(own), held


@pytest.fixture
def small_appdata(rigs):
    """A Rig whose app data lies on a 16 MiB tmpfs (mounting needs root)."""
    rig = Rig(scripts=[caption_once([HELLO])])
    rigs.append(rig)
    with app_data_on_tmpfs(rig, "16m"):
        yield rig


def fill_until_free(folder, free_bytes):
    """A file taking all but `free_bytes` of the file system."""
    st = os.statvfs(folder)
    with open(os.path.join(folder, "filler"), "wb") as f:
        f.write(b"f" * (st.f_bavail * st.f_frsize - free_bytes))


# 96 kHz, 8 channels: 1.5 MB of audio a second fills the disk in seconds.
RATE, CHANNELS = 96000, 8
BYTES_PER_S = RATE * CHANNELS * 2


@pytest.mark.parametrize("audio_format", ["wav", "aac"])
def test_a_recording_that_would_fill_the_disk_stops_and_the_transcript_is_saved(small_appdata, tmp_path,
                                                                                  audio_format):
    rig = small_appdata
    os.makedirs(rig.saves_dir)
    # 6 MiB free; 5 s of audio is 7.7 MB.
    fill_until_free(rig.home.appdata, 6 << 20)
    b = file_run(rig, tmp_path, ["--record-audio", "--audio-save-format", audio_format], ms=5000, rate=RATE,
                 channels=CHANNELS)
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    (told,) = [l for l in b.stderr_lines if l.startswith("[warn] audio recording stopped")]
    assert told.endswith("free in the saves folder, which the save needs for the transcript, the saves list and "
                         "the audio")
    stopped_at = float(told.split(" at ", 1)[1].split(" s:", 1)[0])
    # What was recorded before the check that stopped it, leaving the margin.
    assert 0.5 < stopped_at < 2.0
    entry = saved_entry(rig)
    # An encoder starved of the machine's time may fall behind this much
    # audio: the WAV then stands in for it, told.
    stands_in = [l for l in b.stderr_lines if l.startswith("[warn] Live AAC file not used")]
    saved_as = "m4a" if audio_format == "aac" and not stands_in else "wav"
    assert entry["audio_file"].endswith("." + saved_as)
    assert abs(audio_seconds(os.path.join(rig.saves_dir, entry["audio_file"])) - stopped_at) < 0.3
    assert not [l for l in b.stderr_lines if "No space left" in l]
    assert [f for f in listing(rig.saves_dir) if ".tmp" in f or f.startswith("streaming_audio_")] == []


# The saves folder renamed mid-run on a nearly full disk: the save will copy
# the recording from the open file, so the recording stops in time to leave
# room for that copy, and the copy is saved.
@pytest.mark.parametrize("audio_format", ["wav", "aac"])
def test_a_recording_whose_folder_moved_leaves_room_for_its_copy(small_appdata, tmp_path, audio_format):
    rig = small_appdata
    os.makedirs(rig.saves_dir)
    # 12 MiB free; 5 s of audio is 7.7 MB, twice that with its copy.
    fill_until_free(rig.home.appdata, 12 << 20)
    wav = write_wav(str(tmp_path / "in.wav"), pcm_tone(5000, rate=RATE, channels=CHANNELS), rate=RATE,
                    channels=CHANNELS)
    argv = [rig.mode, "--input-source", "file", "--file-path", wav, "--save-transcription", "--record-audio",
            "--audio-save-format", audio_format]
    rig.backend = b = LiveBackend(rig.home, argv, rig.env())
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == 1000, timeout=20)
    os.rename(rig.saves_dir, rig.saves_dir + ".moved")
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms") == 5000, timeout=20)
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    (told,) = [l for l in b.stderr_lines if l.startswith("[warn] audio recording stopped")]
    stopped_at = float(told.split(" at ", 1)[1].split(" s:", 1)[0])
    assert 1.0 < stopped_at < 4.5, told
    (copied,) = [l for l in b.stderr_lines if " is no longer at " in l]
    assert copied.endswith("; copied into the saves folder from the open file"), copied
    entry = saved_entry(rig)
    assert entry["audio_file"].endswith(".m4a" if audio_format == "aac" else ".wav")
    assert abs(audio_seconds(os.path.join(rig.saves_dir, entry["audio_file"])) - stopped_at) < 0.3
    assert not [l for l in b.stderr_lines if "No space left" in l]


def list_of(count):
    return [{"name": f"Earlier {i}", "text_file": f"earlier_{i}.json", "audio_file": None} for i in range(count)]


# A file-size limit (a shell's `ulimit -f`) is met by one of the files; the
# run is never ended by it: what could not be written is told, the rest saved.
@pytest.mark.parametrize("met_by", ["recording", "transcript", "saves_list"])
def test_a_file_size_limit_is_told_and_never_ends_the_run(rigs, tmp_path, met_by):
    long_text = "word " * 2000
    tokens = [token(long_text if met_by == "transcript" else "Hello", 100, 300, speaker="1")]
    rig = Rig(scripts=[caption_once(tokens)])
    rigs.append(rig)
    os.makedirs(rig.saves_dir)
    list_path = os.path.join(rig.saves_dir, "saves_list.json")
    listed = None
    if met_by == "saves_list":
        with open(list_path, "w") as f:
            json.dump(list_of(60), f, indent=4)
        with open(list_path, "rb") as f:
            listed = f.read()
    limit = {"recording": 256 << 10, "transcript": 4 << 10, "saves_list": len(listed or b"") + 64}[met_by]
    args = ["--record-audio", "--audio-save-format", "wav"] if met_by == "recording" else []
    b = file_run(rig, tmp_path, args, ms=2000, rate=48000, channels=2,
                 launcher=[*LAUNCHER, "--fsize", str(limit), "--"])
    status = rig.stop_and_wait(STOP_TO_EXIT_S)
    files = listing(rig.saves_dir)
    assert [f for f in files if ".tmp" in f] == []
    if met_by == "transcript":
        assert status == 1
        (fatal,) = [l for l in b.stderr_lines if l.startswith("[backend] fatal: ")]
        assert fatal.startswith(f"[backend] fatal: cannot write {rig.saves_dir}/processed_transcription_")
        assert fatal.endswith(".json: File too large")
        assert files == []
        return
    assert status == 0
    transcripts = [f for f in files if f.startswith("processed_transcription_") and f.endswith(".json")]
    assert len(transcripts) == 1
    if met_by == "saves_list":
        told = [l for l in b.stderr_lines if l.startswith("[warn] Saved session not added to saves_list.json: ")]
        assert len(told) == 1 and told[0].endswith("File too large"), b.stderr_lines
        with open(list_path, "rb") as f:
            assert f.read() == listed
        return
    (told,) = [l for l in b.stderr_lines if l.startswith("[warn] audio recording stopped: cannot write ")]
    assert told.endswith(".wav: File too large")
    entry = saved_entry(rig)
    saved = os.path.join(rig.saves_dir, entry["audio_file"])
    assert os.path.getsize(saved) <= limit
    assert 0.9 <= wav_seconds(saved) < 1.4


# The saves folder renamed (a sync tool) or removed (a clean-up) mid-run: the
# recording, still open, is copied into the saves folder the save makes
# again; the live encoder, which writes through the open file, finishes its
# file wherever the folder went, and that file is the one copied.
@pytest.mark.parametrize("what,audio_format", [("renamed", "wav"), ("removed", "wav"), ("renamed", "aac"),
                                               ("removed", "aac")])
def test_the_recording_is_saved_when_its_folder_is_moved_away_mid_run(rigs, tmp_path, what, audio_format):
    rig = Rig(scripts=[caption_once([HELLO])])
    rigs.append(rig)
    b = file_run(rig, tmp_path, ["--record-audio", "--audio-save-format", audio_format], ms=2000)
    moved = rig.saves_dir + ".moved"
    if what == "renamed":
        os.rename(rig.saves_dir, moved)
    else:
        shutil.rmtree(rig.saves_dir)
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    entry = saved_entry(rig)
    saved_as, what_moved = (".m4a", "the live AAC file") if audio_format == "aac" else (".wav", "the audio recording")
    assert entry["audio_file"] == entry["text_file"][:-len(".json")] + saved_as
    assert abs(audio_seconds(os.path.join(rig.saves_dir, entry["audio_file"])) - 2.0) < 0.05
    warnings = [l for l in b.stderr_lines if l.startswith("[warn]")]
    (told,) = warnings
    assert told.startswith(f"[warn] {what_moved} is no longer at {rig.saves_dir}/streaming_audio_"), told
    where = f"now at {moved}/" if what == "renamed" else "removed"
    assert f"{saved_as} ({where}" in told, told
    assert told.endswith("; copied into the saves folder from the open file")
    if what == "renamed":
        # What was left in the moved folder stays as it was.
        assert [f for f in listing(moved) if f.endswith(saved_as)]


def test_recording_names_an_earlier_run_took_get_other_names(rigs, tmp_path):
    rig = Rig(scripts=[caption_once([HELLO])])
    rigs.append(rig)
    take = [f"--take-names={rig.saves_dir}:streaming_audio_:{suffix}:8" for suffix in (".wav", ".m4a")]
    b = file_run(rig, tmp_path, ["--record-audio", "--audio-save-format", "aac"], launcher=[*LAUNCHER, *take, "--"])
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert not [l for l in b.stderr_lines if l.startswith("[warn]")], b.stderr_lines
    entry = saved_entry(rig)
    assert entry["audio_file"].endswith(".m4a")
    assert abs(audio_seconds(os.path.join(rig.saves_dir, entry["audio_file"])) - 2.0) < 0.2
    earlier = [f for f in listing(rig.saves_dir) if f.startswith("streaming_audio_")]
    assert len(earlier) == 18
    for name in earlier:
        with open(os.path.join(rig.saves_dir, name)) as f:
            assert f.read() == "an earlier run's file"


def test_an_empty_path_entry_never_runs_a_program_from_the_working_directory(rigs, tmp_path):
    rig = Rig(scripts=[caption_once([HELLO])])
    rigs.append(rig)
    work = tmp_path / "work"
    work.mkdir()
    planted = work / "ffmpeg"
    ran = tmp_path / "planted-ffmpeg-ran"
    planted.write_text(f"#!/bin/sh\n/usr/bin/touch {ran}\nexit 1\n")
    planted.chmod(0o755)
    b = file_run(rig, tmp_path, ["--record-audio", "--audio-save-format", "aac"],
                 launcher=[*LAUNCHER, f"--cwd={work}", "--"], PATH="/nonexistent-bin:")
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert not ran.exists()
    not_found = "cannot start ffmpeg (not found): No such file or directory"
    assert "[warn] live audio encoder not started; recording to a WAV file: " + not_found in b.stderr_lines
    assert f"[warn] AAC encode failed ({not_found}); falling back to WAV" in b.stderr_lines
    entry = saved_entry(rig)
    assert entry["audio_file"].endswith(".wav")
    assert abs(wav_seconds(os.path.join(rig.saves_dir, entry["audio_file"])) - 2.0) < 0.05


def test_stop_signals_blocked_and_sigchld_ignored_by_the_launcher(rigs, tmp_path):
    """The run stops on SIGTERM within the stop's bound, its live encoder
    starts with nothing blocked or ignored and only its standard
    descriptors, and its good file is kept."""
    rig = Rig(scripts=[caption_once([HELLO])])
    rigs.append(rig)
    launcher = [*LAUNCHER, "--block=SIGTERM", "--block=SIGINT", "--block=SIGHUP", "--ignore=SIGCHLD", "--"]
    env, state_file = recording_signal_state(tmp_path)
    b = file_run(rig, tmp_path, ["--record-audio", "--audio-save-format", "aac"], launcher=launcher, **env)
    encoder = encoder_pid(b)
    state = read_signal_state(state_file)
    assert state["SigBlk"] == "0" * 16, state
    assert int(state["SigIgn"], 16) & ~C_LIBRARY_OWN_SIGNALS == 0, state
    assert_encoder_holds_only_its_own(rig, encoder)
    b.proc.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    assert b.wait_exit(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - sent < 10
    assert "[shutdown] stop requested by SIGTERM" in b.stderr_lines
    assert not [l for l in b.stderr_lines if l.startswith("[warn]")], b.stderr_lines
    entry = saved_entry(rig)
    assert entry["audio_file"].endswith(".m4a")
    assert abs(audio_seconds(os.path.join(rig.saves_dir, entry["audio_file"])) - 2.0) < 0.2


def as_a_user(home):
    """The launcher's switch that runs the backend as user nobody, its home
    handed over, when the tests run as root (root passes every permission
    check); none for a user already. The test is skipped when nobody cannot
    reach the home (a private TMPDIR)."""
    if os.geteuid() != 0:
        return []
    for folder in pathlib.Path(home.dir).parents:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            pytest.skip(f"user nobody cannot reach {folder}")
    nobody = pwd.getpwnam("nobody")
    for root, _, files in os.walk(home.dir):
        for path in [root, *(os.path.join(root, f) for f in files)]:
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
    return ["--user=nobody"]


def made_under(folder):
    """Every folder and file under `folder`, with its permission bits."""
    made = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            made[os.path.relpath(path, folder)] = (stat.S_ISDIR(os.lstat(path).st_mode),
                                                   stat.S_IMODE(os.lstat(path).st_mode))
    return made


# A mask that takes the owner's bits (0777) still leaves its owner's read and
# write on every file the run makes, the live encoder's included, and search
# on its folders; group and others get what the mask gives them, here and
# under a usual restrictive mask (027). A later run under 022 lists its
# session beside the first.
@pytest.mark.parametrize("mask,audio_format", [(0o777, "wav"), (0o777, "aac"), (0o027, "aac")],
                         ids=["0777-wav", "0777-aac", "0027-aac"])
def test_what_the_run_makes_keeps_its_owners_access_whatever_the_mask(rigs, mask, audio_format):
    rig = Rig(scripts=[caption_once([HELLO]), caption_once([HELLO])])
    rigs.append(rig)
    user = as_a_user(rig.home)
    args = ["--record-audio", "--audio-save-format", audio_format, "--debug-raw-log"]
    home = pathlib.Path(rig.home.dir)
    first = file_run(rig, home, args, ms=1000, launcher=[*LAUNCHER, *user, f"--umask={mask:o}", "--"])
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert not [l for l in first.stderr_lines if l.startswith("[warn]")], first.stderr_lines
    made = made_under(rig.home.appdata)
    entry = saved_entry(rig)
    assert {"tirsano", "tirsano/saves", "tirsano/logs", "tirsano/saves/saves_list.json",
            "tirsano/saves/saves_list.json.bak", "tirsano/saves/saves_list.json.lock",
            "tirsano/saves/" + entry["text_file"], "tirsano/saves/" + entry["audio_file"]} <= set(made)
    assert [p for p in made if p.startswith("tirsano/logs/")]
    for path, (folder, mode) in made.items():
        owner, others = (0o700, 0o055) if folder else (0o600, 0o044)
        assert (mode & 0o700, mode & 0o077) == (owner, others & ~mask), (path, oct(mode))

    second = file_run(rig, home, args, ms=1000, launcher=[*LAUNCHER, *user, "--umask=022", "--"])
    assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert not [l for l in second.stderr_lines if l.startswith("[warn]")], second.stderr_lines
    with open(os.path.join(rig.saves_dir, "saves_list.json")) as f:
        listed = json.load(f)
    assert len(listed) == 2
    for e in listed:
        assert os.path.isfile(os.path.join(rig.saves_dir, e["text_file"]))
        assert os.path.isfile(os.path.join(rig.saves_dir, e["audio_file"]))
