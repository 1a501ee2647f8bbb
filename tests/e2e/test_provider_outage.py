"""A provider connection that goes silent (every packet of it dropped, both
ways, or no route to the provider) while new connections work: a silence
past 15 s ends it, told in one line, and the next connection gets first
the audio the dead one's TCP never acknowledged, so the provider receives
every recorded frame, once but for what it had not yet acknowledged as the
silence began, and captions of that audio carry its time in the
recording; a shorter silence keeps the connection and loses nothing; a wake
from a sleep keeps a connection that still answers; a stop inside an outage
still saves within 20 s.

Each case runs in a network of its own (it needs root, as CI has), with
file input and live input from a private sound server, side by side."""
import os

import pytest

from outage_run import CAUGHT_UP_S, FILE_RATE, outage, run_side_by_side, saved_in_time
from pulse_server import have_pulseaudio

pytestmark = [pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN"),
              pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")]

# From the silence (or the wake): 15 s to notice it, the reconnect's 5 s
# wait, the next opening.
REPLACED_WITHIN_S = 28
# Audio the provider got but had not yet acknowledged when the silence
# began goes again: the engine knows only what TCP acknowledged, and a
# receiver may hold its acknowledgement up to 200 ms (Linux's longest
# delayed ACK). 0.06 s (three chunks) was measured on two busy cores.
TWICE_AT_MOST_S = 0.2
# The stop of a run whose provider is behind: the close's 2 s bound, 3 s of
# reading on, and the save, on two busy cores.
BEHIND_STOP_S = 7
# Live input's chunks captured as the stop came, not yet sent: 0.12 s was
# measured behind a sender on two busy cores; told, and in the recording.
# Capture goes on until the stop's teardown is over, whose close waits for
# the provider's answer behind all the audio it has not read yet: what is
# captured meanwhile is never sent either (told, and in the recording), so
# the allowance grows by the time the teardown took. A stop during the
# catch-up after an outage, with seconds of audio unread, made that 0.6 to
# 4.0 s on two busy cores, so live runs stop once the provider has caught
# up; 0.63 s was still seen then, the fake provider starved.
LIVE_TAIL_AT_MOST_S = 0.5


class Case:
    def __init__(self, name, source, fault, replaced, **run):
        self.name = name
        self.source = source
        self.fault = fault
        self.replaced = replaced  # a second connection takes over; else the first is kept
        self.run = run


CASES = [
    Case("silent for good, file", "file", "hole", replaced=True),
    Case("silent for good, live", "microphone", "hole", replaced=True),
    # TCP's own retransmission brings it back at its next try, its backoff
    # doubling from a timeout that load stretches toward a second (1, 3, 7,
    # 15 s): a 10 s silence came back only after 15 s on two busy cores.
    Case("silent 6 s, file", "file", "hole", replaced=False, seconds=6, min_observe_s=22),
    Case("silent 6 s, live", "microphone", "hole", replaced=False, seconds=6, min_observe_s=22),
    Case("no route for 20 s, file", "file", "route", replaced=True, seconds=20),
    # The provider behind as the stop comes, its TCP still taking the
    # audio: the close frame it does not answer in time ends the connection
    # after all of it, which the provider then reads.
    Case("no route for 20 s, the provider behind at the stop, file", "file", "route", replaced=True, seconds=20,
         behind_at_stop_s=8),
    # And one that sends its captions as it catches up: the engine reads on
    # a while past the close's bound, so it gets all of it.
    Case("no route for 20 s, the provider behind and answering at the stop, file", "file", "route", replaced=True,
         seconds=20, behind_at_stop_s=8, behind_answering=True),
    # Behind past that while: its captions then meet a connection the
    # engine let go, and its WebSocket library drops what it had not read.
    Case("no route for 20 s, the provider behind past the stop's wait, file", "file", "route", replaced=True,
         seconds=20, behind_at_stop_s=14, behind_answering=True),
    # A sleep that wakes on another network; and one that wakes where the
    # connection still answers.
    Case("asleep 16 s, woken silent, live", "microphone", "freeze", replaced=True, freeze_s=16),
    Case("asleep 16 s, woken answering, live", "microphone", "sleep", replaced=False, freeze_s=16,
         min_observe_s=20),
    Case("stopped inside the silence, file", "file", "hole", replaced=False, stop_after_s=8),
    # What the dead connection held from before a SEEK the user made inside
    # the silence is skipped audio: the next connection starts at the seek.
    Case("silent for good, a SEEK inside, file", "file", "hole", replaced=True, seek_after_s=4),
    # Past the reconnect budget (two failures here: the silence, then the
    # route still missing) the run ends, its audio saved.
    Case("no route past the reconnect budget, file", "file", "route", replaced=False,
         env={"TIRSANO_PROVIDER_RECONNECT_MAX_ATTEMPTS": "2"}),
]


def run_case(case):
    return outage(case.source, case.fault, observe_s=40, caught_up_at_stop=case.source != "file", **case.run)


@pytest.fixture(scope="module")
def figures():
    return run_side_by_side(CASES, run_case, "outage")


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_provider_outage(figures, case):
    fig = figures[case.name]
    tail = saved_in_time(fig)
    if "stop_after_s" in case.run:
        # Stopped before the silence was noticed: the audio stuck in the dead
        # connection never reached the provider, and one line says how much;
        # the recording has it.
        assert fig.connections == 1 and fig.silence_lines == 0, tail
        assert fig.told_lines == 1 and abs(fig.told_s - fig.missing_s) <= 0.3, fig.brief()
        # Its TCP took audio before the silence that no answer shows it
        # read: told as may not have reached it, right before the lost span.
        if fig.unconfirmed_lines:
            assert abs(fig.unconfirmed_at_s + fig.unconfirmed_s + fig.told_s - fig.recorded_s) <= 0.15, fig.brief()
        return
    if "seek_after_s" in case.run:
        assert fig.connections == 2 and fig.silence_lines == 1, tail
        assert fig.second_first_frame == fig.seek_frame, (fig.second_first_frame, fig.seek_frame, fig.brief())
        # A file's captions carry its own time, which the SEEK moved.
        seek_ms = (fig.seek_frame - 1) * 1000 // FILE_RATE
        assert fig.caption_ms == seek_ms + 100, (fig.caption_ms, seek_ms)
        assert fig.twice_s <= TWICE_AT_MOST_S, fig.brief()
        return
    if "env" in case.run:
        assert fig.ended_by_itself and fig.unavailable, tail
        assert fig.connections == 1 and fig.silence_lines == 1, tail
        # What the provider never got is still in the recording.
        assert fig.recorded_s > 5 and fig.missing_s > 5, fig.brief()
        return
    if case.replaced:
        assert fig.connections == 2, tail
        assert fig.silence_lines == 1, tail
        assert fig.reconnect_s <= REPLACED_WITHIN_S, (fig.reconnect_s, tail)
        # Captions come back with the new connection, the first of them from
        # audio sent again, at its time in the recording.
        assert fig.caption_s is not None and fig.caption_s <= REPLACED_WITHIN_S + 2, (fig.caption_s, tail)
        assert fig.caption_ms is not None and fig.caption_ms == fig.expected_caption_ms, \
            (fig.caption_ms, fig.expected_caption_ms)
    else:
        assert fig.connections == 1 and fig.silence_lines == 0, tail
        assert fig.caption_s is not None, tail
    assert fig.recorded_s > 5, fig.brief()
    if "behind_at_stop_s" in case.run:
        # Whether the provider answers the stop's close in time or not,
        # what it missed is told: when it did not finish, as audio that may
        # not have reached it, the span from where its answers stop to the
        # recording's end. A quiet one reads all of it after an end in order.
        assert fig.stop_s <= BEHIND_STOP_S, fig.brief()
        assert fig.told_s <= fig.missing_s + 0.05, fig.brief()
        assert fig.missing_s <= fig.told_s + fig.unconfirmed_s + 0.05, fig.brief()
        if not case.run.get("behind_answering"):
            assert fig.missing_s == 0, fig.brief()
        assert fig.unconfirmed_lines <= 1, fig.brief()
        if fig.missing_s > 0.05:
            assert fig.unconfirmed_lines == 1, fig.brief()
        if fig.unconfirmed_lines:
            assert abs(fig.unconfirmed_at_s + fig.unconfirmed_s - fig.recorded_s) <= 0.15, fig.brief()
        assert fig.twice_s <= TWICE_AT_MOST_S, fig.brief()
        return
    # Live input records what was captured as the stop came, though the
    # stop cut the sender before it went: a few chunks and what came while
    # the teardown waited, and told. The sender had caught up by then.
    if case.source != "file":
        assert fig.behind_at_stop_s is not None and fig.behind_at_stop_s <= CAUGHT_UP_S, fig.brief()
        assert fig.sender_stop_s is not None, fig.brief()
        assert fig.missing_s <= LIVE_TAIL_AT_MOST_S + fig.sender_stop_s, fig.brief()
    else:
        assert fig.missing_s == 0, fig.brief()
    assert abs(fig.told_s - fig.missing_s) <= 0.05, fig.brief()
    assert fig.unconfirmed_lines == 0, fig.brief()
    assert fig.twice_s <= TWICE_AT_MOST_S, fig.brief()
