"""A saves folder that stops answering as a whole (a network home folder, a
stalled USB stick, a FUSE folder whose server stalls) holds no stop: with
the folder's requests held from 3 s before `__STOP__`, every one or those of
one kind, the run ends within 19 s of the stop, and a second stop ends it at
once, a run that ended on its own (its save under way) too: its first stop
sets the bound, the next ends it. Every line it told is true of the folder it leaves: what it says is
saved is there, the transcript is listed or its text's path told, a sync
left behind is told, a file left in the folder is listed or told. Once the
folder answers again nothing changes in it, and no process of the run is
left holding it. A folder that answers again while the run stops gets the
session saved as far as the time left allows, with the same true lines;
one whose folder syncs fail gets it saved and listed, each file's place told
unsynced. A run that saves nothing ends as soon, its recording removed or
told where it stays.

The saves folder is a FUSE passthrough file system (held_folder.py) over a
real folder; live input comes from a private sound server. The rows run
side by side, each in a process tree of its own; `-k` picks rows by id."""
import concurrent.futures
import dataclasses
import errno
import json
import os
import re
import signal
import time

import pytest

from fake_provider import token
from held_disk import wav_bytes_past_header
from held_folder import HeldFolder
from indexed_audio import write_indexed_wav
from outage_run import FILE_RATE, LIVE_RATE, caption_second, captions, files_and_sizes
from private_network import Unavailable
from pulse_server import PulseServer, end_process, have_pulseaudio
from transcribe_rig import Rig

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HOLD_BEFORE_STOP_S = 3
# From the first stop to the exit, whatever the folder does: the 20 s the
# project promises, less a second for a busy machine.
END_WITHIN_S = 19
SECOND_STOP_AFTER_S = 5
# "At once", on two busy cores.
SECOND_STOP_END_WITHIN_S = 3
# How long a run that has not ended is watched past its bound, to tell how
# late it ended.
LATE_S = 10
# After the folder answers again, how long nothing may change in it.
QUIET_AFTER_RELEASE_S = 2
ROWS_SIDE_BY_SIDE = 7

SAVE_LEFT_BEHIND = "the save did not finish"
SAVED_TO = re.compile(r"(?:Processed transcription|Audio) saved to (\S+)$")
# A line that tells a file saved though its sync (or its folder's) did not
# finish: every path it names is in the folder.
UNSYNCED = "sync did not finish"
STAYS_ON_DISK = re.compile(r"(\S+) stays on disk")
STAYS_AT = re.compile(r"stays at (\S+)")
AUDIO = re.compile(r"(?:streaming_audio|processed_transcription)_.*\.(?:wav|m4a)$")
LIVE_FILE = re.compile(r"streaming_audio_.*\.m4a$")


@dataclasses.dataclass(frozen=True)
class Row:
    id: str
    hold: str = "all"  # the kinds of held_folder.KINDS held
    fail: tuple = None  # (kinds, errno) answered with that error instead
    source: str = "microphone"
    audio_format: str = "wav"
    mode: str = "transcribe"
    first_stop: object = "__STOP__"  # or a signal
    second_stop: object = None  # a signal or "__STOP__", 5 s after the first stop
    # The folder answers again this long after the stop, the run still
    # stopping: steps it had given up may then go on.
    answers_after_s: float = None
    # With time left once it answers: the session saved and listed, its
    # transcript and its recording.
    saved_whole: bool = False
    # The run ends on its own (the provider refuses the key) with the folder
    # held, and the stops come during its save.
    ends_itself: bool = False
    save: bool = True  # --save-transcription


ROWS = [
    Row("all-live-wav"),
    Row("all-live-aac", audio_format="aac"),
    Row("all-file-wav", source="file"),
    Row("all-file-aac", source="file", audio_format="aac"),
    Row("all-live-wav-translate", mode="translate"),
    Row("all-file-aac-translate", source="file", audio_format="aac", mode="translate"),
    Row("folder-syncs-live-wav", hold="fsyncdir"),
    Row("file-syncs-live-wav", hold="fsync"),
    Row("opens-live-wav", hold="open"),
    Row("stats-live-aac", hold="stat", audio_format="aac"),
    Row("stats-live-wav", hold="stat"),
    Row("second-stop-live-wav", second_stop=signal.SIGTERM),
    Row("two-signals-file-aac", source="file", audio_format="aac", first_stop=signal.SIGTERM,
        second_stop=signal.SIGINT),
    Row("folder-syncs-fail-live-wav", hold=None, fail=("fsyncdir", errno.EIO), saved_whole=True),
    Row("all-live-wav-answers-mid-save", answers_after_s=10, saved_whole=True),
    Row("all-live-aac-answers-late", audio_format="aac", answers_after_s=16),
    Row("all-file-wav-answers-late", source="file", answers_after_s=17),
    # Opens held: the recording's end goes by, and the first stop comes
    # during the save itself.
    Row("ended-itself-opens-two-stops-live-wav", hold="open", ends_itself=True, second_stop=signal.SIGTERM),
    Row("ended-itself-opens-signal-then-stop-file-aac", hold="open", source="file", audio_format="aac",
        ends_itself=True, first_stop=signal.SIGTERM, second_stop="__STOP__"),
    Row("ended-itself-two-signals-file-aac", source="file", audio_format="aac", ends_itself=True,
        first_stop=signal.SIGINT, second_stop=signal.SIGTERM),
    # One stop only, during the save or while the recording still ends (its
    # writes held): the run ends within the bound of that stop.
    Row("ended-itself-opens-one-stop-live-aac", hold="open", ends_itself=True, audio_format="aac"),
    Row("ended-itself-one-stop-while-ending-live-wav", ends_itself=True),
    # Without a save the recording goes and the live file stays: neither
    # holds the exit, the last close of a file included.
    Row("no-save-all-live-wav", save=False),
    Row("no-save-all-file-aac", source="file", audio_format="aac", save=False),
    Row("no-save-closes-live-wav", hold="close", save=False),
    Row("no-save-closes-file-aac", hold="close", source="file", audio_format="aac", save=False),
]
# From the provider's refusal to the first stop: the save is under way.
STOP_AFTER_RUN_ENDED_S = 2


async def captions_until_refused(conn):
    """captions(), until the test sets `refuse` on the connection: then an
    error that ends the run."""
    request = await conn.start_request()
    bytes_per_ms = request["sample_rate"] * request["num_channels"] * 2 / 1000
    n = 0
    try:
        while not getattr(conn, "refuse", False):
            await conn.audio_ms(1000 * (n + 1), bytes_per_ms=bytes_per_ms, timeout=3600)
            await conn.send({"tokens": [token(f" c{conn.index}s{n}", 1000 * n + 100, 1000 * n + 300)]})
            n += 1
        await conn.send({"error_code": 401, "error_message": "Key refused"})
        await conn.wait_client_close(timeout=3600)
    except Exception:  # the connection ended, or went silent with the test's end
        return


@dataclasses.dataclass
class Ending:
    stop_s: float = None  # from the first stop to the exit; none when it had not ended by then
    second_stop_s: float = None  # from the second stop to the exit
    status: int = None
    held_at_stop: int = 0  # requests the folder held as the stop came
    held_in_all: int = 0  # requests it had held by the run's end
    stderr: list = dataclasses.field(default_factory=list)
    saves_dir: str = ""
    backing: str = ""
    at_end: dict = dataclasses.field(default_factory=dict)  # the folder's {name: bytes} at the run's end
    after_release: dict = dataclasses.field(default_factory=dict)  # and once it had answered again a while
    transcripts: dict = dataclasses.field(default_factory=dict)  # {name: text} of those in the folder at the end
    holding: list = dataclasses.field(default_factory=list)  # processes with a file of the folder open at the end
    saves_list: list = None
    broken_lists: list = dataclasses.field(default_factory=list)  # the list or its backup, not whole JSON
    past_header: dict = dataclasses.field(default_factory=dict)  # {name: bytes past its header} of each WAV listed

    def tail(self):
        return (f"stop_s={self.stop_s} second_stop_s={self.second_stop_s} status={self.status} "
                f"held_at_stop={self.held_at_stop} held_in_all={self.held_in_all} holding={self.holding}\n"
                f"at end: {self.at_end}\n"
                f"after release: {self.after_release}\n" + "\n".join(self.stderr[-30:]))


def processes_holding(folder):
    """(pid, name) of each process with a file in `folder` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(folder + "/") for fd in fds):
                with open(f"/proc/{pid}/comm") as f:
                    found.append((int(pid), f.read().strip()))
        except OSError:
            continue
    return found


def wait_reaped(backend, until):
    """The time the backend was reaped, none when it had not ended by `until`."""
    while time.monotonic() < until:
        if backend._reap():
            return time.monotonic()
        time.sleep(0.01)
    return time.monotonic() if backend._reap() else None


def stop(backend, how):
    if how == "__STOP__":
        backend.send("__STOP__")
    else:
        backend.proc.send_signal(how)


def held_run(row):
    """Runs one row: captions flowing, the folder held, the stop (and a
    second), the run's end, then the folder answering again."""
    end = Ending()
    rig = Rig(provider_default=captions_until_refused if row.ends_itself else captions, mode=row.mode)
    pulse = player = folder = None
    try:
        end.saves_dir = rig.saves_dir
        end.backing = os.path.join(rig.home.dir, "saves-disk")
        folder = HeldFolder(end.backing, rig.saves_dir)
        rate = FILE_RATE if row.source == "file" else LIVE_RATE
        wav = write_indexed_wav(os.path.join(rig.home.dir, "numbered.wav"), 90, rate)
        args = ["--record-audio", "--audio-save-format", row.audio_format] + (["--save-transcription"] if row.save
                                                                               else [])
        if row.mode == "translate":
            args.append("--enable-translation")
        env = {}
        if row.source == "file":
            args += ["--input-source", "file", "--file-path", wav]
        else:
            pulse = PulseServer(sinks=(("tirsano_spk", "Speakers", LIVE_RATE),))
            pulse.pactl("set-default-sink", "tirsano_spk")
            pulse.pactl("set-default-source", "tirsano_spk.monitor")
            player = pulse.play(wav, "tirsano_spk")
            args += ["--input-source", "microphone"]
            env.update(pulse.env())
        b = rig.start(args, **env)
        # Three seconds of captions: the transcript and the recording hold something.
        b.wait_for(lambda d: any(caption_second(t.get("text", "")) == (0, 2) for t in d.get("finalized_added") or ()),
                   timeout=40)
        if row.hold:
            folder.hold(row.hold)
        if row.fail:
            folder.fail(*row.fail)
        time.sleep(HOLD_BEFORE_STOP_S)
        if row.ends_itself:
            rig.provider.connections[-1].refuse = True
            b.wait_for(lambda line: line.startswith("Error: 401"), timeout=10, stream="stderr")
            time.sleep(STOP_AFTER_RUN_ENDED_S)
        end.held_at_stop = folder.held()[0]
        stop(b, row.first_stop)
        stopped = time.monotonic()
        if row.second_stop:
            time.sleep(SECOND_STOP_AFTER_S)
            stop(b, row.second_stop)
            second = time.monotonic()
        if row.answers_after_s is not None:
            time.sleep(max(0.0, stopped + row.answers_after_s - time.monotonic()))
            folder.release()
        ended = wait_reaped(b, stopped + END_WITHIN_S + LATE_S)
        if ended is not None:
            end.stop_s = ended - stopped
            if row.second_stop:
                end.second_stop_s = ended - second
            end.status = b.proc.returncode
            b.wait_exit(10)  # its last lines
        end.holding = processes_holding(rig.saves_dir)
        end.held_in_all = folder.held()[1]
        end.at_end = files_and_sizes(end.backing)
        for name in end.at_end:
            if name.startswith("processed_transcription_") and ".json" in name:
                with open(os.path.join(end.backing, name), "rb") as f:
                    end.transcripts[name] = f.read().decode(errors="replace")
        for name in ("saves_list.json", "saves_list.json.bak"):
            try:
                with open(os.path.join(end.backing, name)) as f:
                    listed = json.load(f)
            except FileNotFoundError:
                continue
            except ValueError:
                end.broken_lists.append(name)
                continue
            if name == "saves_list.json":
                end.saves_list = listed
        for entry in end.saves_list or []:
            audio = entry.get("audio_file") or ""
            if audio.endswith(".wav"):
                end.past_header[audio] = wav_bytes_past_header(os.path.join(end.backing, audio))
        folder.release()
        time.sleep(QUIET_AFTER_RELEASE_S)
        end.after_release = files_and_sizes(end.backing)
    finally:
        end.stderr = list(rig.backend.stderr_lines) if rig.backend else []
        if rig.backend is not None:
            rig.backend.kill()
        # What the run left holding the folder (its FFmpeg) ends before the folder.
        for pid, _ in processes_holding(rig.saves_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if folder is not None:
            folder.close()
        if player is not None:
            end_process(player)
        if pulse is not None:
            pulse.stop()
        rig.close()
    return end


@pytest.fixture(scope="module")
def endings(request):
    """The Ending of each row picked for this run, by id, the rows run side
    by side; a row this machine cannot run gives its Unavailable."""
    picked = {item.callspec.id for item in request.session.items
              if item.module is request.module and hasattr(item, "callspec")}
    rows = [r for r in ROWS if r.id in picked]
    if any(r.source != "file" for r in rows) and not have_pulseaudio():
        rows = [r for r in rows if r.source == "file"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=ROWS_SIDE_BY_SIDE) as pool:
        futures = {r.id: pool.submit(held_run, r) for r in rows}
        results = {}
        for rid, f in futures.items():
            try:
                results[rid] = f.result()
            except Unavailable as e:
                results[rid] = e
    for rid, e in results.items():
        print(f"[held saves folder] {rid}: " + (str(e) if isinstance(e, Exception) else
                                                 f"stop_s={e.stop_s} second_stop_s={e.second_stop_s} "
                                                 f"status={e.status} held_at_stop={e.held_at_stop}"))
    return results


def in_the_folder(end, path):
    """Whether the disk holds what a path the run told names; none for a
    path outside the saves folder."""
    path = path.rstrip(",;:.")
    if not path.startswith(end.saves_dir + "/"):
        return None
    return path[len(end.saves_dir) + 1:] in end.at_end


def untrue(row, end):
    """What the lines say that the folder does not bear out."""
    wrong = []
    told = "\n".join(end.stderr)
    claimed = []
    saves_path = re.compile(re.escape(end.saves_dir) + r"/\S+")
    for line in end.stderr:
        told_there = [p for pattern in (SAVED_TO, STAYS_ON_DISK, STAYS_AT) for p in pattern.findall(line)]
        if line.startswith("[warn]") and UNSYNCED in line:
            told_there += saves_path.findall(line)
        if any(in_the_folder(end, path) is False for path in told_there):
            wrong.append(f"told, not in the folder: {line}")
        if m := SAVED_TO.search(line):
            claimed.append(m.group(1))
    listed = set()
    for entry in end.saves_list or []:
        for key in ("text_file", "audio_file"):
            if entry.get(key):
                listed.add(entry[key])
                if entry[key] not in end.at_end:
                    wrong.append(f"listed, not in the folder: {entry[key]}")
    # Syncs held or failing: what is told saved is told unsynced too.
    if row.hold in ("fsync", "fsyncdir") or row.fail:
        for path in claimed:
            if not any(path in line and (UNSYNCED in line or "cannot sync" in line) for line in end.stderr):
                wrong.append(f"told saved, its held sync not told: {path}")
    # Each transcript and recording left in the folder is listed or its path
    # told; a run that saves nothing leaves its live file where it is.
    for name in end.at_end:
        if not row.save and LIVE_FILE.match(name):
            continue
        if (name.startswith("processed_transcription_") and ".json" in name) or AUDIO.match(name):
            if name not in listed and os.path.join(end.saves_dir, name) not in told:
                wrong.append(f"in the folder, neither listed nor told: {name}")
    # A transcript told or listed holds the session's text.
    for name, text in end.transcripts.items():
        try:
            whole = "c0s0" in json.dumps(json.loads(text))
        except ValueError:
            whole = False
        if not whole:
            wrong.append(f"a transcript in the folder without the session's text: {name}: {text[:200]!r}")
    if end.status == 0 and SAVE_LEFT_BEHIND in told:
        wrong.append("status 0 with the save told not finished")
    if end.status == 1 and "[backend] fatal: " not in told:
        wrong.append("status 1 without a line saying why")
    return wrong


def changes(before, after):
    """What changed between two {name: bytes} of a folder."""
    return ([f"+{n}" for n in after if n not in before] + [f"-{n}" for n in before if n not in after]
            + [f"{n}: {before[n]} -> {after[n]} bytes" for n in before if n in after and before[n] != after[n]])


def problems(row, end):
    """Every way the row's run fell short, not only the first."""
    found = []
    if row.hold == "all" and end.held_at_stop == 0:
        found.append("the folder held nothing as the stop came")
    if row.hold and end.held_in_all == 0:
        found.append("the folder held no request: the row tries nothing")
    if row.second_stop:
        if end.second_stop_s is None or end.second_stop_s > SECOND_STOP_END_WITHIN_S:
            found.append("had not ended" if end.second_stop_s is None else f"ended {end.second_stop_s:.2f} s"
                         + " after the second stop, not at once")
        if end.status != 1 or not any(SAVE_LEFT_BEHIND in line for line in end.stderr):
            found.append("a second stop during the save: not status 1 with the save told not finished")
    elif end.stop_s is None or end.stop_s > END_WITHIN_S:
        found.append(f"ended {end.stop_s:.2f} s after the stop" if end.stop_s is not None else
                     f"had not ended {END_WITHIN_S + LATE_S} s after the stop")
    if end.status not in (0, 1):
        found.append(f"status {end.status}")
    if not row.save and end.status != 0:
        found.append(f"status {end.status} for a run that saves nothing")
    if row.save and row.hold == "all" and row.answers_after_s is None and end.status == 0:
        found.append("status 0 though the folder answered nothing")
    if end.holding:
        found.append(f"left holding the folder at its end: {end.holding}")
    if moved := changes(end.at_end, end.after_release):
        found.append(f"changed once the folder answered again: {moved}")
    if any(n not in (0, None) for n in end.past_header.values()):
        found.append(f"a saved WAV holds other than its header counts (bytes past it): {end.past_header}")
    if end.broken_lists:
        found.append(f"not whole: {end.broken_lists}")
    found += untrue(row, end)
    if row.saved_whole and not (end.status == 0 and [(bool(e.get("text_file")), bool(e.get("audio_file")))
                                                     for e in end.saves_list or []] == [(True, True)]):
        found.append(f"not saved and listed whole: status {end.status}, saves list {end.saves_list}")
    if row.hold in ("fsync", "fsyncdir") and not any(
            n.startswith("processed_transcription_") and ".json" in n for n in end.at_end):
        found.append("the folder answers, yet no transcript is in it")
    return found


@pytest.mark.parametrize("row", ROWS, ids=[r.id for r in ROWS])
def test_a_held_saves_folder_holds_no_stop_and_every_line_is_true(endings, row):
    if row.id not in endings:
        pytest.skip("pulseaudio is not installed")
    end = endings[row.id]
    if isinstance(end, Unavailable):
        pytest.skip(str(end))
    found = problems(row, end)
    assert not found, "\n".join(found) + "\n" + end.tail()
