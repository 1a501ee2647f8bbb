#!/usr/bin/python3
"""Wide JSON objects from outside, read by a real file run (the fakes of the
e2e tests on loopback), for one or more builds side by side:

  provider   a provider message of some 1 MiB holding a final word and
             90,000 other keys, then a second word: from the send to each
             caption line, then __STOP__ to exit
  session    a /session answer of 170,000 keys (as many as an answer's
             2 MiB bound holds): __STOP__ sent 0.5 s after the request
             arrived, to exit
  saves      a saves list of 4 MB whose one entry has 360,000 keys: __STOP__
             after a caption, to exit (the session is added to that list)
  ai         an AI title answer of 170,000 keys: __STOP__ after a caption, to
             exit (the entry is patched with the title)

Each line: what happened, the times, the run's peak resident memory.

Usage: bench/wide_json_runs_bench.py --backend new=build/backend/tirsano_backend
         [--backend base=/elsewhere/tirsano_backend] [--cap 200] [scenario ...]
A run still going after --cap seconds is killed and reported as "> cap".
Not a timed test: run it by hand."""
import argparse
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import backend_proc  # noqa: E402
from fake_cloud import Answer  # noqa: E402
from fake_provider import token  # noqa: E402
from transcribe_rig import Rig, pcm_tone, wide_object, write_wav  # noqa: E402

HELLO = token("Hello", 100, 300, speaker="1")
WORLD = token(" world", 300, 500, speaker="1")
KEYS = 360000
ANSWER_KEYS = 170000  # an answer body is bounded at 2 MiB


def line_time(b, predicate, timeout):
    """When the first stdout line satisfying `predicate` was read, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line, at in zip(list(b.lines), list(b.line_times)):
            try:
                if predicate(json.loads(line)):
                    return at
            except ValueError:
                pass
        if b.proc.poll() is not None:
            return None
        time.sleep(0.01)
    return None


def stop_to_exit(b, cap):
    sent = time.monotonic()
    b.send("__STOP__")
    try:
        status = b.wait_exit(cap)
    except Exception:
        return f"> {cap:.0f} s"
    return f"{time.monotonic() - sent:.2f} s (status {status})"


def total(n):
    return lambda e: e.get("live_final_token_total") == n


def provider_scenario(wav, cap):
    sent = {}

    async def script(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        message = wide_object(90000, tokens=[HELLO])
        sent["bytes"] = len(message)
        sent["at"] = time.monotonic()
        await conn.send(message)
        await conn.send({"tokens": [WORLD]})
        await conn.wait_client_close(timeout=cap + 60)

    r = Rig(scripts=[script])
    try:
        b = r.start(["--input-source", "file", "--file-path", wav])
        first = line_time(b, total(1), cap)
        second = line_time(b, total(2), cap)
        shown = lambda at: f"{at - sent['at']:.3f} s" if at is not None else f"> {cap:.0f} s"
        what = (f"message of {sent.get('bytes', 0)} bytes: first caption {shown(first)} after the send, "
                f"the next {shown(second)}; stop to exit {stop_to_exit(b, cap)}")
        return what, b.peak_rss_kib
    finally:
        r.close()


def session_scenario(wav, cap):
    r = Rig()
    try:
        r.cloud.script("/session", Answer(200, raw=wide_object(ANSWER_KEYS, **r.cloud._session_body()).encode()))
        b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
        r.cloud.wait_requests("/session", 1, timeout=30)
        time.sleep(0.5)  # the answer is on its way, or read
        return f"/session answer of {ANSWER_KEYS} keys: stop to exit {stop_to_exit(b, cap)}", b.peak_rss_kib
    finally:
        r.close()


def captioned_run(r, wav, cap, *extra_args):
    """A file run stopped after its first caption: (stop to exit, the saves
    list's entries after it, peak memory)."""
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription", *extra_args])
    line_time(b, total(1), 30)
    took = stop_to_exit(b, cap)
    path = os.path.join(r.saves_dir, "saves_list.json")
    entries = []
    if os.path.exists(path):
        with open(path) as f:
            entries = json.load(f)
    return took, entries, b.peak_rss_kib


def saves_scenario(wav, cap):
    r = Rig(scripts=[caption_once_and_wait(cap)])
    try:
        os.makedirs(r.saves_dir)
        path = os.path.join(r.saves_dir, "saves_list.json")
        with open(path, "w") as f:
            f.write("[" + wide_object(KEYS, name="Old session", text_file="processed_transcription_20250101_000000.json",
                                      audio_file=None, hasTranslations=False) + "]")
        size = os.path.getsize(path)
        took, entries, peak = captioned_run(r, wav, cap)
        return f"saves list of {size} bytes: stop to exit {took}, {len(entries)} entries after", peak
    finally:
        r.close()


def ai_scenario(wav, cap):
    r = Rig(scripts=[caption_once_and_wait(cap)])
    try:
        body = wide_object(ANSWER_KEYS, title="Greeting", summary="Hello.", provider="p", model="m")
        r.cloud.script("/ai/saved-session/summary", Answer(200, raw=body.encode()))
        took, entries, peak = captioned_run(r, wav, cap, "--generate-ai-save-metadata")
        titles = [e.get("ai_title") for e in entries]
        return f"AI answer of {ANSWER_KEYS} keys: stop to exit {took}, titles {titles}", peak
    finally:
        r.close()


def caption_once_and_wait(cap):
    async def script(conn):
        await conn.start_request()
        await conn.audio_ms(400)
        await conn.send({"tokens": [HELLO]})
        await conn.wait_client_close(timeout=cap + 60)
    return script


SCENARIOS = {"provider": provider_scenario, "session": session_scenario, "saves": saves_scenario,
             "ai": ai_scenario}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backend", action="append", required=True, help="name=path")
    parser.add_argument("--cap", type=float, default=200.0)
    parser.add_argument("scenario", nargs="*", default=list(SCENARIOS))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tirsano-wide-") as folder:
        wav = write_wav(os.path.join(folder, "a.wav"), pcm_tone(60000))
        for name in args.scenario:
            for spec in args.backend:
                label, binary = spec.split("=", 1)
                backend_proc.BACKEND_BIN = os.path.abspath(binary)
                started = time.monotonic()
                what, peak = SCENARIOS[name](wav, args.cap)
                print(f"{name:8} {label:5} {what}; peak {peak / 1024 if peak else 0:.1f} MiB "
                      f"(whole run {time.monotonic() - started:.1f} s)", flush=True)


if __name__ == "__main__":
    main()
