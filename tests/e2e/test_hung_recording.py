"""A recording file that hangs as a whole (a network home folder that stops
answering, a USB stick that stalls its write-back: every write and sync of
it held) holds no stop: the run ends within the stop's bound with the
transcript and the recording saved and listed, the recording as far as it
was written, and one line saying its last writes may not have reached the
disk. So does a disk whose every sync hangs: the transcript and the saves
list are placed and listed as well, each with that line. And wherever the
recording stopped, the line that says where, the
stop's line on what it holds and the saved file agree. A disk whose every
rename hangs can place nothing: the run still ends within the bound, says
the save did not finish, and the recording keeps all that was captured.

Each case runs in a network of its own (root, as CI has), live input from a
private sound server; the file is held by strace attached to the backend.
A process that exits ends a real mount's killable wait; strace's delay does
not, so the hold is lifted once the backend's main thread has exited."""
import os

import pytest

from outage_run import (RECORDING_STOPPED, STOP_LIMIT_S, Case, assert_every_frame_once, assert_lacks_the_rest,
                        run_side_by_side, saved_in_time)
from private_network import Unavailable
from pulse_server import have_pulseaudio

pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]

# Lines tell tenths of seconds.
TOLD_WITHIN_S = 0.15
UNSYNCED = ", but its sync did not finish in time: its last writes may not have reached the disk"


CASES = [
    Case("a stop during a whole-file hang", "hung file", stop_after_s=30),
    Case("a stop during a whole-file hang, file input", "hung file", source="file", stop_after_s=15),
    Case("a stop during a whole-file hang, AAC", "hung file", stop_after_s=20, audio_format="aac"),
    # Every sync of the disk held: the transcript's and the saves list's too.
    Case("a stop while every sync of the disk hangs", "hung syncs", stop_after_s=10),
    # Every rename and link held: nothing the save writes can be given its name.
    Case("a stop while every rename of the disk hangs", "hung renames", stop_after_s=10),
    # Writes held past the store's (or the hand-off's) bound, then a stop.
    Case("held past the store's bound, then a stop", "disk", store_s=5, stop_after_s=15,
         stop_once=RECORDING_STOPPED),
    Case("held past the hand-off's bound, then a stop, file input", "disk", store_s=2, source="file",
         stop_after_s=10, stop_once=RECORDING_STOPPED),
]


@pytest.fixture(scope="module")
def figures():
    return run_side_by_side(CASES, Case.figures, "hung recording")


def assert_true_to_the_file(fig, tail):
    """The stop's line on what the recording holds is what the saved file
    plays, whole up to there, its header and size agreeing; no loss is told
    as in the recording."""
    assert fig.holds_s is not None and abs(fig.holds_s - fig.audio_file_s) <= TOLD_WITHIN_S, fig.brief()
    assert fig.bytes_past_header in (None, 0), fig.brief()
    assert_every_frame_once(fig)
    assert not any(line.endswith("; it is in the recording") for line in fig.stderr), tail


@pytest.mark.parametrize("name,what", [
    ("a stop during a whole-file hang", "the audio recording"),
    ("a stop during a whole-file hang, file input", "the audio recording"),
    ("a stop during a whole-file hang, AAC", "the live AAC file"),
])
def test_a_stop_during_a_whole_file_hang_saves_and_lists_the_recording_in_time(figures, name, what):
    fig = figures[name]
    tail = saved_in_time(fig)  # exit within the bound, transcript and audio saved and listed
    assert_lacks_the_rest(fig)
    assert_true_to_the_file(fig, tail)
    unsynced = [line for line in fig.stderr if line.startswith(f"[warn] {what} is saved as ")]
    assert len(unsynced) == 1 and unsynced[0].endswith(UNSYNCED), tail


def test_a_stop_while_every_sync_hangs_saves_and_lists_every_file_in_time(figures):
    fig = figures["a stop while every sync of the disk hangs"]
    tail = saved_in_time(fig)
    saves = {}
    for line in fig.stderr:
        for what in ("the transcript", "the audio recording", "the saves list"):
            if line.startswith(f"[warn] {what} is saved as ") and line.endswith(UNSYNCED):
                saves[what] = saves.get(what, 0) + 1
    # The list is written for the entry and again for its audio.
    assert saves == {"the transcript": 1, "the audio recording": 1, "the saves list": 2}, tail
    assert fig.bytes_past_header in (None, 0), fig.brief()


@pytest.mark.parametrize("name", ["held past the store's bound, then a stop",
                                  "held past the hand-off's bound, then a stop, file input"])
def test_where_the_recording_stopped_is_what_the_file_holds(figures, name):
    fig = figures[name]
    tail = saved_in_time(fig)
    stopped = [line for line in fig.stderr if line.startswith("[warn] audio recording stopped at ")]
    assert len(stopped) == 1, tail
    assert fig.stopped_at_s is not None and abs(fig.stopped_at_s - fig.audio_file_s) <= TOLD_WITHIN_S, fig.brief()
    assert any(line.startswith("[warn] the audio recording is incomplete: ") for line in fig.stderr), tail
    assert_true_to_the_file(fig, tail)


SAVE_LEFT_BEHIND = ("[backend] fatal: the save did not finish within the stop's bound: a file or folder it writes "
                    "did not answer in time; what it had not saved by then is not saved")


def test_a_stop_while_every_rename_hangs_ends_in_time_and_says_the_save_did_not_finish(figures):
    fig = figures["a stop while every rename of the disk hangs"]
    if isinstance(fig, Unavailable):
        pytest.skip(str(fig))
    tail = "\n".join(fig.stderr[-30:])
    assert fig.stop_s is not None and fig.stop_s <= STOP_LIMIT_S, (fig.stop_s, tail)
    assert fig.exit_status == 1 and SAVE_LEFT_BEHIND in fig.stderr, tail
    # What was captured is still on the disk, under the recording's own name:
    # every frame the provider got, audio captured after the hold came in
    # place among them. Not judged by the clock: strace, stopping each call
    # of the engine, left it 6 s of audio in 12.5 s on two busy cores, and
    # 1.4 s after the hold in 10 s.
    assert fig.received_s is not None and fig.had_s is not None and fig.received_s - fig.had_s > 0.5, fig.brief()
    assert fig.left_lacks_s == 0, fig.brief()
