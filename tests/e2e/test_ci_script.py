"""CI's own script in a copy of its folder whose steps are stand-ins: the
set-up's log is a file of the run's own in TMPDIR, gone after a run that
passed, kept and named after one that failed, never shared by two runs."""
import os
import shutil
import subprocess

import pytest

CI_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".ci", "run")
STEPS = ["install-deps", "run-tests", "run-sanitized-unit-tests", "run-fuzz"]


@pytest.fixture
def tree(tmp_path):
    """A folder holding .ci/run and stand-ins of its steps: each says its
    name and the run's RUN_ID, and fails when FAIL_STEP names it."""
    os.makedirs(tmp_path / "tree" / ".ci")
    os.makedirs(tmp_path / "tree" / "scripts")
    os.makedirs(tmp_path / "tmp")
    shutil.copy2(CI_RUN, tmp_path / "tree" / ".ci" / "run")
    for step in STEPS:
        path = tmp_path / "tree" / "scripts" / step
        path.write_text(f'#!/bin/sh\necho "{step} of $RUN_ID"\nsleep "${{PAUSE:-0}}"\n'
                        f'[ "$FAIL_STEP" != "{step}" ]\n')
        path.chmod(0o755)
    return tmp_path


def start(tree, run_id, fail_step="", pause="0"):
    env = dict(os.environ, TMPDIR=str(tree / "tmp"), RUN_ID=run_id, FAIL_STEP=fail_step, PAUSE=pause)
    return subprocess.Popen([str(tree / "tree" / ".ci" / "run")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, text=True)


def logs(tree):
    return sorted(str(tree / "tmp" / name) for name in os.listdir(tree / "tmp"))


@pytest.mark.parametrize("fail_step,status,kept", [
    ("", 0, False),
    ("install-deps", 1, True),
    ("run-tests", 1, True),
    ("run-fuzz", 1, True),
])
def test_the_set_up_log_is_kept_only_after_a_failure(tree, fail_step, status, kept):
    run = start(tree, "a", fail_step)
    out, err = run.communicate(timeout=30)
    assert run.returncode == status, err
    if not kept:
        assert logs(tree) == []
        return
    (log,) = logs(tree)
    assert os.path.basename(log).startswith("tirsano-install-deps.")
    assert err.endswith(f"the set-up's log is kept in {log}\n"), err
    with open(log) as f:
        assert f.read().startswith("install-deps of a\n")
    if fail_step == "install-deps":
        # The set-up's failure shows its log.
        assert "install-deps of a" in out


def test_two_runs_at_once_keep_their_own_logs(tree):
    runs = [start(tree, run_id, "install-deps", pause="0.5") for run_id in ("a", "b")]
    results = [run.communicate(timeout=30) for run in runs]
    for run_id, run, (out, err) in zip(("a", "b"), runs, results):
        assert run.returncode == 1
        assert out == f"install-deps of {run_id}\n"
        assert err.rsplit(" ", 1)[1].strip() in logs(tree)
    assert len(logs(tree)) == 2
