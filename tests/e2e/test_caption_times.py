"""Captions keep their audio's place in the recording, and their own length,
however the capture store let audio go, with the audio clock and without
it (--disable-mta); a slow link is told in a few lines.

- An outage longer than the store: without the clock, the captions of the
  next connection sit at their audio's place (within the reconnect offset's
  own small step), not early by the seconds the store let go.
- The store lets audio go inside a living connection (a small store, the
  provider's window held shut for a few seconds): every token starts at its
  first frame's place and lasts no longer than the provider said.
- A link at half the audio rate for two minutes: a few lines a minute about
  the loss, and the seconds they tell are what the provider missed.

Each case runs in a network of its own (it needs root, as CI has), with live
input from a private sound server, side by side."""
import os

import pytest

from outage_run import assert_every_frame_once, outage, run_side_by_side, saved_in_time, spans, still_queued_s
from pulse_server import have_pulseaudio

pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]

LINK_BUFFER = 256 * 1024
SMALL_LINK_BUFFER = 32 * 1024
# Without the clock a reconnect places the next connection by the last
# token's end, stepped toward the audio at most 40 ms ahead or 150 ms back,
# and its first correction moves it up to 150 ms more: captions may be early
# by how far the last token ended before the audio the provider got, never
# by the seconds the store let go. The provider's caption of a second comes
# once it has the next, and ends 300 ms into it: its last ends 0.7 to 1.7 s
# before its audio does, as the fault falls in a second (657 ms early was
# seen with the fault 0.30 s into one, 1215 ms with it 0.85 s into one).
WITHOUT_CLOCK_AFTER_RECONNECT_WITHIN_MS = 1700 + 150
# Inside a living connection, without the clock: the first correction's.
WITHOUT_CLOCK_WITHIN_MS = 1000
WITH_CLOCK_WITHIN_MS = 1
OVERLONG_AT_MOST_MS = 5
# While a slow link lets audio go between almost every chunk, the skips that
# move the audio by at most 100 ms in all are taken as one.
SLOW_LINK_WITHIN_MS = 101
LOSS_LINES_A_MINUTE_AT_MOST = 12
TOLD_WITHIN_S = 0.3


class Case:
    def __init__(self, name, fault, clock=True, store_s=None, link_buffer=LINK_BUFFER, **run):
        self.name = name
        self.clock = clock
        env = {"TIRSANO_SESSION_AUDIO_PREBUFFER_SECONDS": str(store_s)} if store_s else None
        self.run = dict(run, fault=fault, link_buffer=link_buffer, env=env,
                        args=() if clock else ("--disable-mta",))


CASES = [
    # No route to the provider for 20 s, a store of 5 s: the silence is
    # noticed after 15 s, and 15 s or so of the recording never reach it.
    Case("outage past the store, without the clock", "route", clock=False, store_s=5, seconds=20),
    # The window held shut 8 s against a store of 1 s: the sender jumps
    # ahead inside the connection, through the span of some token. The
    # buffers on the way hold about 3 s; on two busy cores 4 s once let only
    # 0.07 s go.
    Case("store lets go inside a connection", "window", store_s=1, link_buffer=SMALL_LINK_BUFFER, seconds=8,
         min_observe_s=16, provider=spans),
    Case("store lets go inside a connection, without the clock", "window", clock=False, store_s=1,
         link_buffer=SMALL_LINK_BUFFER, seconds=8, min_observe_s=16, provider=spans),
    # Half the audio's 1411 kbit/s for two minutes against a store of 5 s.
    Case("half the audio rate for two minutes", "slow", store_s=5, kbit=700, stop_after_s=120, audio_s=180),
]


def run_case(case):
    return outage("microphone", observe_s=40, **case.run)


@pytest.fixture(scope="module")
def figures():
    return run_side_by_side(CASES, run_case, "caption times")


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_caption_times(figures, case):
    fig = figures[case.name]
    tail = saved_in_time(fig)
    # The recording holds every frame once, in order, whatever was sent.
    assert fig.recorded_s > 10, fig.brief()
    assert_every_frame_once(fig)
    # The provider missed a good part of it, and the lines say how much.
    assert fig.missing_s > 1, fig.brief()
    assert fig.told_lines >= 1, fig.brief()
    assert -TOLD_WITHIN_S <= fig.told_s - fig.missing_s <= TOLD_WITHIN_S + still_queued_s(case.run), \
        fig.brief()
    assert fig.loss_lines_a_minute <= LOSS_LINES_A_MINUTE_AT_MOST, fig.brief()
    within_ms = WITH_CLOCK_WITHIN_MS if case.clock else WITHOUT_CLOCK_WITHIN_MS
    if case.run["fault"] == "route":
        assert fig.connections == 2, tail
        assert fig.caption_ms is not None, fig.brief()  # the next connection's captions among those checked
        within_ms = WITH_CLOCK_WITHIN_MS if case.clock else WITHOUT_CLOCK_AFTER_RECONNECT_WITHIN_MS
        assert fig.captions_checked >= 3 and fig.caption_error_ms <= within_ms, fig.brief()
    elif case.run["fault"] == "window":
        assert fig.connections == 1, tail
        assert fig.spans_checked >= 20, fig.brief()
        # Under load the store may let go in more than one piece; pieces a
        # tenth of a second apart the engine takes as one, by design, and
        # the audio between them may move by that much (24 and 93 ms seen).
        assert fig.span_start_error_ms <= within_ms + fig.joined_skips_ms, fig.brief()
        assert fig.span_overlong_ms <= OVERLONG_AT_MOST_MS, fig.brief()
    else:
        assert fig.connections == 1, tail
        # Lines kept coming while the link stayed slow, a few a minute.
        assert fig.told_lines >= 6, fig.brief()
        assert fig.captions_checked >= 30 and fig.caption_error_ms <= SLOW_LINK_WITHIN_MS, fig.brief()
