"""Runs stopped at the same moment while their provider talks fast, four at
a time for many rounds: each ends soon after __STOP__, with its session
saved. (bench/provider_receive_bench.py --stops measures the same over more
stops.)"""
import os

import pytest

from stop_race import StopRace

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

ROUNDS = 30
# A stop takes well under 2 s; the bound leaves room for a loaded machine
# with two cores, and stays far below a close that waits for its deadline
# twice over.
STOP_LIMIT_S = 3.5


def test_runs_stopping_together_each_exit_soon_after_the_stop():
    race = StopRace(runs=4)
    took = []
    try:
        for _ in range(ROUNDS):
            times, saved, stderr = race.round(exit_limit_s=15)
            for t, s, err in zip(times, saved, stderr):
                assert t is not None and t < STOP_LIMIT_S, (t, [l for l in err if l.startswith("[shutdown]")])
                assert s, err[-20:]
            took += times
    finally:
        race.close()
    took.sort()
    print(f"[stop race] {len(took)} stops: median {took[len(took) // 2]:.3f} s, slowest {took[-1]:.3f} s")
