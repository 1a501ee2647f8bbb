"""scripts/demo as a newcomer runs it: captions from the loopback fakes as a
person reads them (or the raw JSON lines with --json), the run stopped and
over within a minute, and nothing left in the caller's home, app data or
temporary folder, also when piped into a reader that goes away early."""
import json
import os
import signal
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("TIRSANO_BUILD_DIR", "")

pytestmark = pytest.mark.skipif(not BUILD_DIR, reason="needs TIRSANO_BUILD_DIR")


def caller(tmp_path):
    """The caller's home, app data and temporary folder, and an environment
    naming them."""
    folders = [tmp_path / name for name in ("home", "appdata", "tmp")]
    for d in folders:
        d.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TIRSANO_", "SUPABASE_"))}
    env.update(HOME=str(folders[0]), APPDATA=str(folders[1]), TMPDIR=str(folders[2]))
    return folders, env


def assert_nothing_left(folders):
    """Nothing in the caller's folders, and no process running from them
    (the backend runs from a copy in the temporary folder)."""
    assert [os.listdir(d) for d in folders] == [[], [], []]
    running = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if str(folders[2]).encode() in f.read():
                    running.append(pid)
        except OSError:
            pass  # it ended meanwhile
    assert running == []


def run_demo(tmp_path, *options):
    """Runs the demo as a newcomer would; its result, after checking that it
    ended in time and left nothing in the caller's home, app data or
    temporary folder."""
    folders, env = caller(tmp_path)
    started = time.monotonic()
    r = subprocess.run([os.path.join(ROOT, "scripts", "demo"), *options, BUILD_DIR], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60, env=env)
    assert time.monotonic() - started < 60
    assert_nothing_left(folders)
    return r


def test_demo_prints_captions_as_they_are_read(tmp_path):
    r = run_demo(tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().splitlines() == [
        "... This",
        "... This is",
        "... This is a",
        "... This is a live",
        "... This is a live caption",
        "... This is a live caption demo.",
        "This is a live caption demo.",
        "... Nothing",
        "... Nothing here",
        "... Nothing here leaves",
        "... Nothing here leaves this",
        "... Nothing here leaves this machine.",
        "Nothing here leaves this machine.",
    ]
    # The backend's diagnostics stay out of the way of a run that worked.
    assert r.stderr.decode() == "demo: done; the session was saved in a temporary folder, now removed\n"


def test_demo_json_prints_the_backends_lines(tmp_path):
    r = run_demo(tmp_path, "--json")
    assert r.returncode == 0, r.stderr.decode()
    lines = [json.loads(l) for l in r.stdout.decode().splitlines()]
    captions = [l for l in lines if l.get("schema") == "v2"]
    finals = "".join(t["text"] for l in captions for t in l.get("finalized_added", []))
    assert finals == "This is a live caption demo. Nothing here leaves this machine."
    assert captions[-1]["live_final_token_total"] == 11
    # Growing captions came before each sentence was final.
    assert [t["text"] for t in captions[0]["non_final"]] == ["This"]
    assert any(e.get("event") == "progress" for e in lines)
    stderr = r.stderr.decode().splitlines()
    assert "[shutdown] stop requested via stdin" in stderr
    assert stderr[-1] == "demo: done; the session was saved in a temporary folder, now removed"


# As `scripts/demo | head -N`: the reader takes N lines and goes away, in the
# middle of the run (or before its first line).
@pytest.mark.parametrize("options,taken", [(["--json"], 20), ([], 3), ([], 0)], ids=["json", "plain", "none"])
def test_demo_into_a_pipe_that_closes_early_stops_quietly(tmp_path, options, taken):
    folders, env = caller(tmp_path)
    started = time.monotonic()
    demo = subprocess.Popen([os.path.join(ROOT, "scripts", "demo"), *options, BUILD_DIR], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        lines = [demo.stdout.readline() for _ in range(taken)]
        demo.stdout.close()
        _, stderr = demo.communicate(timeout=60)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert time.monotonic() - started < 60
    assert all(line.endswith(b"\n") for line in lines), lines
    # Ended as a program whose reader went away: by SIGPIPE (a shell's 141),
    # with no traceback and no failure told.
    assert demo.returncode == -signal.SIGPIPE, stderr.decode()
    assert b"Traceback" not in stderr and b"demo: failed" not in stderr, stderr.decode()
    if not options:
        assert stderr == b""
    assert_nothing_left(folders)


def test_demo_without_a_build_says_so(tmp_path):
    r = subprocess.run([os.path.join(ROOT, "scripts", "demo"), str(tmp_path / "nothing")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"demo: {tmp_path / 'nothing'}/backend/tirsano_backend is not built (see README.md)\n"


def test_demo_with_an_unknown_option_gives_its_usage():
    r = subprocess.run([os.path.join(ROOT, "scripts", "demo"), "--captions"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode().startswith("usage: scripts/demo [-h] [--json] [BUILD_DIR]\n")
