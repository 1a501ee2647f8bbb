"""Odd local inputs, each bounded: a FIFO as the WAV file (at the start and
at a reconnect's reopen), a WAV file of another format at a reconnect's
reopen, a saves list that is a FIFO or a link to /dev/zero, a link or a
FIFO under the name of a debug log or the saves-list lock, a full disk, a
standard-input line of hundreds of megabytes, a .env file of nested
references or of gigabytes, and final tokens of a megabyte each.
Every run stops within 20 s of "__STOP__" with its session saved where a
save applies, in bounded memory."""
import errno
import glob
import json
import os
import threading
import time

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, app_data_on_tmpfs, caption_once, error_line, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

INVALID = "Only uncompressed WAV PCM is supported for file input at the moment."
STOP_TO_EXIT_S = 20
MAX_PEAK_KIB = 100 * 1024

HELLO = token("Hello", 100, 300, speaker="1")
THERE = token(" there.", 300, 600, speaker="1")


def transcripts(rig):
    return sorted(glob.glob(os.path.join(rig.saves_dir, "processed_transcription_*.json")))


def saved_text(rig):
    """The text of the one saved transcript."""
    files = transcripts(rig)
    assert len(files) == 1, os.listdir(rig.saves_dir) if os.path.isdir(rig.saves_dir) else "no saves folder"
    with open(files[0]) as f:
        return "".join(chunk["text"] for chunk in json.load(f))


def stop_and_wait(backend):
    """Sends the stop and waits at most 20 s for the exit; the exit status."""
    backend.send("__STOP__")
    return backend.wait_exit(STOP_TO_EXIT_S)


def start_file_run(rig, tmp_path, ms=3000, extra=()):
    wav = write_wav(str(tmp_path / "talk.wav"), pcm_tone(ms))
    return rig.start(["--input-source", "file", "--file-path", wav, "--save-transcription", *extra]), wav


@pytest.mark.parametrize("writer", [False, True], ids=["no_writer", "writer_holding_a_wav"])
def test_fifo_as_the_wav_file_is_refused_at_once(rigs, tmp_path, writer):
    rig = Rig()
    rigs.append(rig)
    fifo = str(tmp_path / "input.wav")
    os.mkfifo(fifo)
    held = None
    if writer:
        # A writer that keeps the FIFO open, a whole WAV file waiting in it.
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        os.write(held, open(write_wav(str(tmp_path / "real.wav"), pcm_tone(200)), "rb").read())
    try:
        b = rig.start(["--input-source", "file", "--file-path", fifo, "--save-transcription"])
        assert b.wait_exit(10) == 0
    finally:
        if held is not None:
            os.close(held)
    assert b.lines == [error_line("InvalidAudioFile", INVALID)]
    assert f"Error opening audio file: {fifo}: not a regular file" in b.stderr_lines
    assert rig.provider.connections == []
    assert b.peak_rss_kib < MAX_PEAK_KIB


def fifo_at(path):
    os.mkfifo(path)


def wav_at(rate, channels):
    def write(path):
        write_wav(path, pcm_tone(3000, rate=rate, channels=channels), rate=rate, channels=channels)
    return write


@pytest.mark.parametrize("replacement,why", [
    (fifo_at, "not a regular file"),
    (wav_at(48000, 2), "48000 Hz with 2 channels, where the run streams 16000 Hz with 1 channel"),
], ids=["fifo", "wav_of_another_format"])
def test_wav_file_replaced_before_a_reconnect(rigs, tmp_path, replacement, why):
    """The streamer opens the file again for each connection: by then another
    file stands at its path. That connection reports the file and streams
    nothing of it; the stop saves."""
    wav_path = {}

    async def first(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        await conn.send({"tokens": [HELLO, THERE]})
        new = wav_path["path"] + ".new"
        replacement(new)
        os.replace(new, wav_path["path"])
        await conn.close(1011, "server hiccup")

    rig = Rig(scripts=[first])
    rigs.append(rig)
    b, wav_path["path"] = start_file_run(rig, tmp_path)
    second = rig.provider.wait_connections(2)
    reported = error_line("FileOpenError", f"Failed to open audio file: {wav_path['path']}: {why}")
    deadline = time.monotonic() + 10
    while reported not in b.lines and time.monotonic() < deadline:
        time.sleep(0.05)
    assert stop_and_wait(b) == 0
    assert saved_text(rig) == "Hello there."
    assert b.peak_rss_kib < MAX_PEAK_KIB
    assert reported in b.lines
    assert second.audio_len == 0


@pytest.mark.parametrize("odd", ["fifo", "link_to_dev_zero"])
def test_saves_list_that_is_not_a_regular_file(rigs, tmp_path, odd):
    rig = Rig(scripts=[caption_once([HELLO, THERE])])
    rigs.append(rig)
    os.makedirs(rig.saves_dir)
    saves_list = os.path.join(rig.saves_dir, "saves_list.json")
    if odd == "fifo":
        os.mkfifo(saves_list)
    else:
        os.symlink("/dev/zero", saves_list)
    b, _ = start_file_run(rig, tmp_path)
    b.wait_for(lambda e: e.get("live_final_token_total") == 2)
    assert stop_and_wait(b) == 0
    assert saved_text(rig) == "Hello there."
    assert b.peak_rss_kib < MAX_PEAK_KIB
    assert f"[warn] Saved session not added to saves_list.json: {saves_list}: not a regular file" in b.stderr_lines
    if odd == "fifo":
        assert os.path.exists(saves_list) and not os.path.isfile(saves_list)
    else:
        assert os.readlink(saves_list) == "/dev/zero"


def coming_names(prefix, suffix):
    """The names a file of the run takes in the next few seconds."""
    now = time.time()
    return [prefix + time.strftime("%Y%m%d_%H%M%S", time.localtime(now + s)) + suffix for s in range(-1, 8)]


@pytest.mark.parametrize("where,odd", [("debug_log", "link"), ("debug_log", "fifo"),
                                       ("lock", "dangling_link"), ("lock", "fifo")])
def test_link_or_fifo_under_a_name_the_run_makes(rigs, tmp_path, where, odd):
    """Neither a debug log nor the saves-list lock is opened through a link
    or on a FIFO: the run goes on without the log, or saves the transcript
    and leaves the list alone, each with one line saying why; nothing is
    written or made where a link points, and nothing waits on a FIFO."""
    rig = Rig(scripts=[caption_once([HELLO, THERE])])
    rigs.append(rig)
    target = str(tmp_path / "someone-elses.txt")
    if odd == "link":
        with open(target, "w") as f:
            f.write("kept\n")
    if where == "debug_log":
        folder = os.path.join(rig.home.appdata, "tirsano", "logs")
        paths = [os.path.join(folder, n) for n in coming_names("condensed_transcription_", ".jsonl")]
    else:
        folder = rig.saves_dir
        paths = [os.path.join(folder, "saves_list.json.lock")]
    os.makedirs(folder)
    for path in paths:
        if odd == "fifo":
            os.mkfifo(path)
        else:
            os.symlink(target, path)
    why = "not a regular file" if odd == "fifo" else "a symbolic link, not followed"

    b, _ = start_file_run(rig, tmp_path, extra=["--debug-raw-log"] if where == "debug_log" else [])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2)
    assert stop_and_wait(b) == 0
    assert saved_text(rig) == "Hello there."
    if where == "debug_log":
        (line,) = [l for l in b.stderr_lines if "condensed transcription log" in l]
        assert line.startswith("[warn] Skipping the condensed transcription log: ") and line.endswith(": " + why)
        assert line[len("[warn] Skipping the condensed transcription log: "):-len(": " + why)] in paths
    else:
        assert f"[warn] Saved session not added to saves_list.json: saves_list.json lock: {paths[0]}: {why}" \
            in b.stderr_lines
        assert not os.path.exists(os.path.join(rig.saves_dir, "saves_list.json"))
    if odd == "link":
        with open(target) as f:
            assert f.read() == "kept\n"
    else:
        assert not os.path.exists(target)


def test_full_disk_leaves_no_part_of_the_transcript(rigs, tmp_path):
    """The app data on a small tmpfs with no room left: the save fails as an
    unguarded step does (status 1, one line saying what and why), and
    nothing of the transcript is left behind; the saves list is as it was."""
    rig = Rig(scripts=[caption_once([HELLO, THERE])])
    rigs.append(rig)
    with app_data_on_tmpfs(rig, "64k") as appdata:
        os.makedirs(rig.saves_dir)
        saves_list = os.path.join(rig.saves_dir, "saves_list.json")
        listed = '[\n    {\n        "name": "Earlier",\n        "text_file": "earlier.json"\n    }\n]'
        with open(saves_list, "w") as f:
            f.write(listed)
        fd = os.open(os.path.join(appdata, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"f" * 4096):
                pass
        except OSError as e:
            assert e.errno == errno.ENOSPC
        finally:
            os.close(fd)
        b, _ = start_file_run(rig, tmp_path)
        b.wait_for(lambda e: e.get("live_final_token_total") == 2)
        assert stop_and_wait(b) == 1
        (fatal,) = [l for l in b.stderr_lines if l.startswith("[backend] fatal: ")]
        assert fatal.startswith(f"[backend] fatal: cannot write {rig.saves_dir}/processed_transcription_")
        assert fatal.endswith(".json: No space left on device")
        assert sorted(os.listdir(rig.saves_dir)) == ["saves_list.json"]
        with open(saves_list) as f:
            assert f.read() == listed


def test_huge_standard_input_line_is_skipped(rigs, tmp_path):
    rig = Rig(scripts=[caption_once([HELLO, THERE])])
    rigs.append(rig)
    b, _ = start_file_run(rig, tmp_path, ms=20000)
    b.wait_for(lambda e: e.get("live_final_token_total") == 2)
    # 200 MB without a line feed, written while the reader reads.
    block = b"x" * (1 << 20)

    def write_line():
        for _ in range(200):
            b.proc.stdin.write(block)
        b.proc.stdin.write(b"\nSEEK 15000\n")
        b.proc.stdin.flush()

    writer = threading.Thread(target=write_line, daemon=True)
    writer.start()
    writer.join(60)
    assert not writer.is_alive()
    # The command after the long line is read: playback jumps.
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms", 0) >= 15000, timeout=10)
    assert stop_and_wait(b) == 0
    assert b.peak_rss_kib < MAX_PEAK_KIB
    assert saved_text(rig) == "Hello there."
    assert b.stderr_lines.count("[warn] standard-input line over 64 KiB skipped") == 1
    assert "[shutdown] stop requested via stdin" in b.stderr_lines


def nested_dotenv(levels=10, fan_out=8):
    """Each name refers to the one before it `fan_out` times: unbounded, the
    last would expand to 64 * 8**9 bytes."""
    lines = ["V0=" + "a" * 64]
    for i in range(1, levels):
        lines.append(f"V{i}=" + "${V%d}" % (i - 1) * fan_out)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("kind", ["nested_references", "sparse_gigabyte"])
def test_dotenv_bounds(rigs, tmp_path, kind):
    rig = Rig(scripts=[caption_once([HELLO, THERE])], dotenv=nested_dotenv() if kind == "nested_references" else "")
    rigs.append(rig)
    dotenv = os.path.join(rig.home.bin_dir, ".env")
    if kind == "sparse_gigabyte":
        with open(dotenv, "w") as f:
            f.write("TIRSANO_PROVIDER_RECONNECT_MAX_ATTEMPTS=1\n")
        os.truncate(dotenv, 1 << 30)
    b, _ = start_file_run(rig, tmp_path)
    b.wait_for(lambda e: e.get("live_final_token_total") == 2)
    assert stop_and_wait(b) == 0
    assert saved_text(rig) == "Hello there."
    assert b.peak_rss_kib < MAX_PEAK_KIB
    if kind == "nested_references":
        # V3 is 32 KiB; V4 would be 256 KiB and stays as written.
        assert "[warn] .env value of V4 left unexpanded: it expands past 64 KiB" in b.stderr_lines
        assert not [l for l in b.stderr_lines if "value of V3 " in l]
    else:
        assert f"[warn] .env file over 1 MiB not read: {dotenv}" in b.stderr_lines


def test_megabyte_tokens_save_in_linear_time_and_memory(rigs, tmp_path):
    count, size = 64, 1_000_000
    text = (" words" * (size // 6 + 1))[:size]

    async def script(conn):
        await conn.start_request()
        for i in range(count):
            await conn.send({"tokens": [token(text, i * 10, i * 10 + 5, speaker="1")]})
        # Still on screen at the stop: saved after the finals.
        await conn.send({"tokens": [token(" tail", count * 10, count * 10 + 5, final=False, speaker="1")]})
        await conn.wait_client_close()

    rig = Rig(scripts=[script])
    rigs.append(rig)
    b, _ = start_file_run(rig, tmp_path, ms=20000)
    deadline = time.monotonic() + 60
    while len(rig.deltas()) < count + 1:
        assert time.monotonic() < deadline, f"{len(rig.deltas())} of {count} captions"
        time.sleep(0.05)
    assert stop_and_wait(b) == 0
    saved = saved_text(rig)
    # Every token whole, bar the first one's leading space.
    assert len(saved) == count * size - 1 + len(" tail") and saved.endswith(text[-20:] + " tail")
    # The transcript is held twice at most (the history and the save's log, or
    # the log and the chunks); the file is written as it is made.
    assert b.peak_rss_kib < MAX_PEAK_KIB + 2 * count * size // 1024
