#!/usr/bin/python3
"""Runs the real backend through outages of its provider connection, each in
a network of its own (root only), with file input and live input from a
private sound server, and prints for each:

  connections    provider connections the run opened
  reconnect_s    from the outage (from the wake, after a freeze) to the next connection
  caption_s      from the outage (the wake) to the first caption of the next connection
  missing_s      seconds of the recording the provider never received
  twice_s        seconds of audio the provider received more than once
  silence_lines  lines telling that the connection ended for its silence
  stop_s         from __STOP__ to the exit

The outages: a black hole (every packet of the connection dropped) of 10 s
and of 60 s, a black hole for good while the backend is stopped (SIGSTOP,
as a laptop sleeps) for 45 s, and no route to the provider for 20 s.

Usage: bench/provider_outage_bench.py --backend build/backend/tirsano_backend
         [--source file] [--source microphone] [--only hole-10] [--observe 60]
Not a timed test: run it by hand (it takes a few minutes; the cases run side
by side)."""
import argparse
import concurrent.futures
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True)
    parser.add_argument("--source", action="append", choices=["file", "microphone"])
    parser.add_argument("--only", action="append")
    parser.add_argument("--observe", type=float, default=60.0,
                        help="how long after the outage (the wake) to wait for a next connection")
    args = parser.parse_args()
    backend = os.path.abspath(args.backend)
    os.environ["TIRSANO_BACKEND_BIN"] = backend
    from outage_run import outage  # reads the binary's path on import

    scenarios = {
        "hole-10": dict(fault="hole", seconds=10, observe_s=max(args.observe, 30)),
        "hole-60": dict(fault="hole", seconds=60, observe_s=60 + args.observe),
        "freeze-45": dict(fault="freeze", freeze_s=45, observe_s=args.observe),
        "route-20": dict(fault="route", seconds=20, observe_s=args.observe),
    }
    cases = [(source, name) for source in (args.source or ["file", "microphone"]) for name in scenarios
             if not args.only or name in args.only]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = {case: pool.submit(outage, case[0], backend_bin=backend, **scenarios[case[1]]) for case in cases}
        for (source, name), future in futures.items():
            try:
                print(f"{name:10} {source:10} {future.result().brief()}", flush=True)
            except Exception as e:  # one case failing leaves the others' figures
                print(f"{name:10} {source:10} failed: {type(e).__name__}: {e}", flush=True)


if __name__ == "__main__":
    main()
