"""Live input keeps every second captured in the recording, whatever the
network could carry: the recording's writer takes each chunk as it is
captured, so audio the capture store lets go before it could be sent (an
outage longer than the store, a provider that keeps its window closed longer
than that) is in the recording, and at a stop on a slow link what was never
sent is too. The recording holds
each numbered frame once, in order; captions of audio after a gap carry
their time in the recording; what the provider never got is told.

Each case runs in a network of its own with TCP buffers the size a real
link gives them (it needs root, as CI has), live input from a private
sound server, and a capture store of a few seconds so the cases stay short."""
import os

import pytest

from outage_run import (as_long_as_captured, assert_every_frame_once, outage, run_side_by_side, saved_in_time,
                        still_queued_s)
from pulse_server import have_pulseaudio

pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]

STORE_S = 5
LINK_BUFFER = 256 * 1024
# Lines tell tenths of seconds; the last connection's own account of what
# it delivered can be off by what was in flight as it closed.
TOLD_WITHIN_S = 0.3
TWICE_AT_MOST_S = 0.05


class Case:
    def __init__(self, name, fault, connections, store_s=STORE_S, **run):
        self.name = name
        self.fault = fault
        self.connections = connections
        self.run = dict(run, link_buffer=LINK_BUFFER,
                        env={"TIRSANO_SESSION_AUDIO_PREBUFFER_SECONDS": str(store_s)} if store_s else None)


CASES = [
    # No route to the provider for 20 s: the connection's silence is noticed
    # after 15 s, new connections fail until the route is back.
    Case("outage past the store", "route", connections=2, seconds=20),
    Case("window closed past the store", "window", connections=1, seconds=15, min_observe_s=18),
    # The live encoder takes what the store lets go as the WAV does.
    Case("window closed past the store, AAC", "window", connections=1, seconds=15, min_observe_s=18,
         audio_format="aac"),
    # Half the audio's 1411 kbit/s, then a stop; the store keeps its 60 s.
    Case("stop on a slow link", "slow", connections=1, store_s=None, kbit=700, stop_after_s=10),
    # More unsent at the stop than the live encoder's queue holds: the
    # encoder was fed as the audio was captured, so nothing bursts into it
    # at the stop, and the encoded file stays the session's.
    Case("stop while the window is closed, AAC", "window", connections=1, store_s=None, seconds=60,
         stop_after_s=40, audio_format="aac"),
]


def run_case(case):
    return outage("microphone", case.fault, observe_s=40, **case.run)


@pytest.fixture(scope="module")
def figures():
    return run_side_by_side(CASES, run_case, "backlog")


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_every_second_captured_is_recorded(figures, case):
    fig = figures[case.name]
    tail = saved_in_time(fig)
    assert fig.connections == case.connections, tail
    if case.run.get("audio_format") == "aac":
        # As long as the run captured (the gap is far longer), and told.
        # Capture goes on after the stop is sent until the run stops it, on
        # a busy machine a second or more after: never past the exit.
        assert as_long_as_captured(fig), fig.brief()
        assert fig.told_lines >= 1 and fig.told_s > 2, fig.brief()
        assert not any("Live AAC file not used" in line for line in fig.stderr), tail
        return
    # Whole and once, in order.
    assert fig.recorded_s > 10, fig.brief()
    assert_every_frame_once(fig)
    # The provider missed a good part of it, and the lines say how much.
    assert fig.missing_s > 2, fig.brief()
    assert fig.told_lines >= 1 and -TOLD_WITHIN_S <= fig.told_s - fig.missing_s <= TOLD_WITHIN_S + still_queued_s(case.run), \
        fig.brief()
    assert fig.twice_s <= TWICE_AT_MOST_S, fig.brief()
    # Captions, those of audio after a gap among them, name their time in
    # the recording.
    assert fig.captions_checked >= 3 and fig.caption_error_ms <= 1, fig.brief()
