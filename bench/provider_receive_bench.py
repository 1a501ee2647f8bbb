#!/usr/bin/python3
"""How the engine takes a provider that talks fast while a WAV file plays,
for one or more builds side by side (each repetition runs every build in
turn, on the same machine load):

  msgs_per_s   one-final-word messages sent as fast as the socket takes them:
               caption lines printed a second (over all of them, or over the
               first 10 s when not all came by then)
  delay_ms     a message every 40 ms: from the provider's send to the caption
               line read from standard output, median and 99th percentile
  stops        (with --stops N) N file runs stopped four at a time while the
               provider talks: the slowest stop-to-exit times, and how many
               took over 2 s

Usage: bench/provider_receive_bench.py --backend new=build/backend/tirsano_backend
         [--backend base=/elsewhere/tirsano_backend] [--repeat 3] [--stops 100]
(--repeat 0 --stops N: the stops alone)
Not a timed test: run it by hand."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import backend_proc  # noqa: E402
from flood_provider import Flood, final_word_lines  # noqa: E402
from raw_provider import RawProvider  # noqa: E402
from transcribe_rig import Rig, pcm_silence, write_wav  # noqa: E402

FLOOD_COUNT = 20000
FLOOD_WINDOW_S = 10.0
DELAY_RATE = 25
DELAY_S = 20
AUDIO_BYTES_FIRST = 32000  # one second of audio before the provider starts


def run_flood(binary, flood, wav, settle_s):
    """Runs one file run against `flood`; returns its stdout lines with their
    read times once every word was printed or `settle_s` passed after the
    last send."""
    provider = RawProvider([flood], lifetime_s=120).start()
    backend_proc.BACKEND_BIN = binary
    rig = Rig(provider=provider)
    try:
        b = rig.start(["--input-source", "file", "--file-path", wav], TIRSANO_HEARTBEAT_INTERVAL_S="60")
        if not flood.finished.wait(120):
            raise SystemExit("the flood did not end")
        deadline = time.monotonic() + settle_s
        while time.monotonic() < deadline and len(final_word_lines(b.lines)) < flood.count:
            time.sleep(0.05)
        lines, times = list(b.lines), list(b.line_times)
        b.send("__STOP__")
        b.wait_exit(30)
        return lines, times
    finally:
        rig.close()


def throughput(binary, wav):
    flood = Flood(FLOOD_COUNT, after_audio_bytes=AUDIO_BYTES_FIRST)
    lines, times = run_flood(binary, flood, wav, settle_s=FLOOD_WINDOW_S)
    printed = sorted(times[at] for at in final_word_lines(lines).values())
    if len(printed) == FLOOD_COUNT:
        return FLOOD_COUNT / (printed[-1] - flood.started_at)
    window_end = flood.started_at + FLOOD_WINDOW_S
    return sum(1 for t in printed if t <= window_end) / FLOOD_WINDOW_S


def delays(binary, wav):
    flood = Flood(DELAY_RATE * DELAY_S, rate=DELAY_RATE, after_audio_bytes=AUDIO_BYTES_FIRST)
    lines, times = run_flood(binary, flood, wav, settle_s=5)
    found = final_word_lines(lines)
    ms = sorted(1000 * (times[found[i]] - flood.sent_at[i]) for i in range(flood.count) if i in found)
    missing = flood.count - len(ms)
    return statistics.median(ms), ms[min(len(ms) - 1, int(0.99 * len(ms)))], missing


def stops(binary, count):
    from stop_race import StopRace
    backend_proc.BACKEND_BIN = binary
    race = StopRace()
    took = []
    try:
        while len(took) < count:
            times, _, _ = race.round()
            took += [t if t is not None else float("inf") for t in times]
    finally:
        race.close()
    return sorted(took[:count])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", action="append", required=True, help="NAME=PATH, once per build")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--stops", type=int, default=0)
    opts = ap.parse_args()
    builds = [(b.split("=", 1)[0], os.path.abspath(b.split("=", 1)[1])) for b in opts.backend]

    folder = tempfile.mkdtemp(prefix="tirsano-receive-bench-")
    wav = write_wav(os.path.join(folder, "long.wav"), pcm_silence(60000))
    results = {name: {"rate": [], "median": [], "p99": []} for name, _ in builds}
    print(f"load_before={os.getloadavg()[0]:.2f}", flush=True)
    try:
        for rep in range(opts.repeat):
            for name, binary in builds:
                rate = throughput(binary, wav)
                median, p99, missing = delays(binary, wav)
                r = results[name]
                r["rate"].append(rate)
                r["median"].append(median)
                r["p99"].append(p99)
                print(f"{rep} {name:6} msgs_per_s={rate:.0f} delay_median_ms={median:.2f} delay_p99_ms={p99:.2f} "
                      f"missing={missing} load={os.getloadavg()[0]:.2f}", flush=True)
        print(f"medians of {opts.repeat} run(s) (spread min..max):")
        for name, r in results.items() if opts.repeat else []:
            span = lambda k, f: f"{format(statistics.median(r[k]), f)} ({format(min(r[k]), f)}..{format(max(r[k]), f)})"
            print(f"  {name:6} msgs_per_s={span('rate', '.0f')} delay_median_ms={span('median', '.2f')} "
                  f"delay_p99_ms={span('p99', '.2f')}", flush=True)
        for name, binary in builds if opts.stops else []:
            took = stops(binary, opts.stops)
            over = sum(1 for t in took if t > 2)
            print(f"  {name:6} stops={len(took)} over_2s={over} median_s={statistics.median(took):.3f} "
                  f"slowest_s={', '.join(f'{t:.2f}' for t in took[-5:])}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
