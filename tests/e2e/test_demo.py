"""scripts/demo as a newcomer runs it: caption lines from the loopback fakes,
the run stopped and over within a minute, and nothing left in the caller's
home, app data or temporary folder."""
import json
import os
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("TIRSANO_BUILD_DIR", "")

pytestmark = pytest.mark.skipif(not BUILD_DIR, reason="needs TIRSANO_BUILD_DIR")


def test_demo_prints_captions_and_ends_in_time(tmp_path):
    home, appdata, tmp = (tmp_path / name for name in ("home", "appdata", "tmp"))
    for d in (home, appdata, tmp):
        d.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TIRSANO_", "SUPABASE_"))}
    env.update(HOME=str(home), APPDATA=str(appdata), TMPDIR=str(tmp))
    started = time.monotonic()
    r = subprocess.run([os.path.join(ROOT, "scripts", "demo"), BUILD_DIR], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60, env=env)
    elapsed = time.monotonic() - started
    assert r.returncode == 0, r.stderr.decode()
    assert elapsed < 60

    lines = [json.loads(l) for l in r.stdout.decode().splitlines()]
    captions = [l for l in lines if l.get("schema") == "v2"]
    finals = "".join(t["text"] for l in captions for t in l.get("finalized_added", []))
    assert finals == "This is a live caption demo. Nothing here leaves this machine."
    assert captions[-1]["live_final_token_total"] == 11
    # Growing captions came before each sentence was final.
    assert [t["text"] for t in captions[0]["non_final"]] == ["This"]
    assert any(e.get("event") == "progress" for e in lines)
    assert "demo: done" in r.stderr.decode()
    assert (os.listdir(home), os.listdir(appdata), os.listdir(tmp)) == ([], [], [])


def test_demo_without_a_build_says_so(tmp_path):
    r = subprocess.run([os.path.join(ROOT, "scripts", "demo"), str(tmp_path / "nothing")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"demo: {tmp_path / 'nothing'}/backend/tirsano_backend is not built (see README.md)\n"
