"""A disk that holds the recording's writes holds neither the captions nor
the stop: live input keeps its captions flowing, memory keeps its bound (the
recording stops where the writes fell further behind than the capture store
keeps, told once with its length), and a stop during the hold, of live or
file input, ends within its bound with the transcript saved and listed and
true lines on what the recording holds. The live encoder is fed at the pace of capture, so a
provider's catch-up never bursts past its queue.

Each case runs in a network of its own (root, as CI has), live input from a
private sound server; the disk is held by strace attached to the
recording's thread, holding its next write into the recording file only."""
import os

import pytest

from indexed_audio import CHANNELS
from outage_run import (LIVE_RATE, Case, as_long_as_captured, assert_every_frame_once, assert_lacks_the_rest,
                        never_reached_s, run_side_by_side, saved_in_time)
from pulse_server import have_pulseaudio

pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]

STORE_S = 5
HOLD_S = 120
# A caption a second comes while nothing holds; a held disk may add no more
# than 4 s to the longest wait. On two busy cores, strace tracing the
# recording's thread only, 1.0 to 1.3 s was measured, and once 3.0 s (the
# file case, five cases side by side and the rig's reader on those cores).
# A disk that held the captions would hold them for the whole hold (15 s,
# 30 s, 120 s).
CAPTION_GAP_AT_MOST_S = 1.0 + 4.0
# What the engine's own memory (heap and stacks) may still take once settled:
# the capture store filling to its bound, when capture under load fills it
# late, and the allocator's steps, measured at 44 to 64 KiB over the hold on
# two busy cores. Pages of the program read in as a path is first taken and
# the sound server's pool that a lagging capture touches are not the
# engine's, and grow with load, not time: shown, not bounded.
STORE_KIB = STORE_S * LIVE_RATE * CHANNELS * 2 // 1024
ALLOCATOR_STEPS_KIB = 512
ANON_GROWTH_AT_MOST_KIB = STORE_KIB + ALLOCATOR_STEPS_KIB
# Lines tell tenths of seconds.
TOLD_WITHIN_S = 0.15
# At the stop, what was captured after the last send.
UNSENT_AT_MOST_S = 0.1


def assert_told_as_it_stands(fig, tail):
    """What the saved file holds, and what it lacks, told as it stands: whole
    up to where it ends, what it lacks the rest of the audio the provider
    got, and never said to hold what it lacks."""
    assert fig.holds_s is not None and abs(fig.holds_s - fig.audio_file_s) <= TOLD_WITHIN_S, fig.brief()
    assert_lacks_the_rest(fig)
    assert_every_frame_once(fig)
    assert not any(line.endswith("; it is in the recording") for line in fig.stderr), tail


CASES = [
    Case("a 120 s hold", "disk", store_s=STORE_S, seconds=HOLD_S),
    Case("a stop during a hold", "disk", stop_after_s=30),
    Case("a stop during a hold, file input", "disk", source="file", stop_after_s=15),
    # Held past the hand-off's bound of 2 s, then the disk takes writes again.
    Case("a hold past the hand-off's bound, file input", "disk", store_s=2, source="file", seconds=8),
    # The provider reads again after 45 s: its catch-up is sent at once.
    Case("a 45 s closed window, AAC", "window", seconds=45, min_observe_s=50, audio_format="aac"),
]


@pytest.fixture(scope="module")
def figures():
    return run_side_by_side(CASES, Case.figures, "held disk")


def test_captions_flow_and_memory_keeps_its_bound_through_a_long_hold(figures):
    fig = figures["a 120 s hold"]
    tail = saved_in_time(fig)
    assert fig.caption_gap_s is not None and fig.caption_gap_s <= CAPTION_GAP_AT_MOST_S, fig.brief()
    assert fig.anon_growth_kib is not None and fig.anon_growth_kib <= ANON_GROWTH_AT_MOST_KIB, fig.brief()
    # The provider got the audio as it came.
    assert never_reached_s(fig) <= UNSENT_AT_MOST_S, tail
    # The recording ends where it was said to, whole up to there.
    stopped = [line for line in fig.stderr if line.startswith("[warn] audio recording stopped at ")]
    assert len(stopped) == 1, tail
    assert fig.recorded_s > 2 and abs(fig.stopped_at_s - fig.audio_file_s) <= TOLD_WITHIN_S, fig.brief()
    assert_every_frame_once(fig)
    assert fig.holds_s is not None and abs(fig.holds_s - fig.audio_file_s) <= TOLD_WITHIN_S, fig.brief()


@pytest.mark.parametrize("name", ["a stop during a hold", "a stop during a hold, file input"])
def test_a_stop_during_a_hold_ends_in_time_with_true_lines(figures, name):
    fig = figures[name]
    tail = saved_in_time(fig)  # exit within the bound, transcript saved and listed
    assert fig.caption_gap_s is not None and fig.caption_gap_s <= CAPTION_GAP_AT_MOST_S, fig.brief()
    assert_told_as_it_stands(fig, tail)


def test_a_file_run_whose_recording_stopped_saves_it_as_incomplete(figures):
    fig = figures["a hold past the hand-off's bound, file input"]
    tail = saved_in_time(fig)
    stopped = [line for line in fig.stderr if line.startswith("[warn] audio recording stopped at ")]
    assert len(stopped) == 1, tail
    # Where it stopped is what the file holds, not what was handed over.
    assert fig.stopped_at_s is not None and abs(fig.stopped_at_s - fig.audio_file_s) <= TOLD_WITHIN_S, fig.brief()
    # Saved as short, as live input's is.
    assert any(line.startswith("[warn] the audio recording is incomplete: ") for line in fig.stderr), tail
    assert_told_as_it_stands(fig, tail)


def test_a_closed_window_keeps_the_encoded_file_whole(figures):
    fig = figures["a 45 s closed window, AAC"]
    tail = saved_in_time(fig)
    assert fig.connections == 1, tail
    assert never_reached_s(fig) <= UNSENT_AT_MOST_S, tail
    assert not any("Live AAC file not used" in line or "live audio encoder fell behind" in line
                   for line in fig.stderr), tail
    assert as_long_as_captured(fig), fig.brief()
