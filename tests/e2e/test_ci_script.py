"""CI's own script in a copy of its folder whose steps are stand-ins: each
phase's output is kept in a folder of the run's own in TMPDIR, gone after a
run that passed, kept after one that failed, whose message names the phase
and its log; never shared by two runs."""
import os
import shutil
import subprocess

import pytest

CI_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".ci", "run")
STEPS = ["install-deps", "run-tests", "run-sanitized-unit-tests", "run-fuzz"]


@pytest.fixture
def tree(tmp_path):
    """A folder holding .ci/run and stand-ins of its steps: each says its
    name and the run's RUN_ID, and fails with status 8 when FAIL_STEP names
    it."""
    os.makedirs(tmp_path / "tree" / ".ci")
    os.makedirs(tmp_path / "tree" / "scripts")
    os.makedirs(tmp_path / "tmp")
    shutil.copy2(CI_RUN, tmp_path / "tree" / ".ci" / "run")
    for step in STEPS:
        path = tmp_path / "tree" / "scripts" / step
        path.write_text(f'#!/bin/sh\necho "{step} of $RUN_ID"\nsleep "${{PAUSE:-0}}"\n'
                        f'[ "$FAIL_STEP" != "{step}" ] || exit 8\n')
        path.chmod(0o755)
    return tmp_path


def start(tree, run_id, fail_step="", pause="0"):
    env = dict(os.environ, TMPDIR=str(tree / "tmp"), RUN_ID=run_id, FAIL_STEP=fail_step, PAUSE=pause)
    return subprocess.Popen([str(tree / "tree" / ".ci" / "run")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, text=True)


def kept(tree):
    return sorted(str(tree / "tmp" / name) for name in os.listdir(tree / "tmp"))


@pytest.mark.parametrize("fail_step,phase,log", [
    ("", None, None),
    ("install-deps", "the set-up (scripts/install-deps)", "install-deps.log"),
    ("run-tests", "the build and tests (scripts/run-tests)", "run-tests.log"),
    ("run-sanitized-unit-tests", "the sanitized build and tests (scripts/run-sanitized-unit-tests)",
     "sanitized-tests.log"),
    ("run-fuzz", "the fuzzing (scripts/run-fuzz)", "fuzz.log"),
])
def test_a_failure_names_its_phase_and_keeps_its_output(tree, fail_step, phase, log):
    run = start(tree, "a", fail_step)
    out, err = run.communicate(timeout=30)
    if phase is None:
        assert run.returncode == 0, err
        assert kept(tree) == []
        # Every phase ran, the set-up's output kept out of the way.
        assert [l for l in out.splitlines() if not l.startswith("[ci] ")] == [f"{s} of a" for s in STEPS[1:]]
        return
    assert run.returncode == 8, err
    (folder,) = kept(tree)
    assert os.path.basename(folder).startswith("tirsano-ci.")
    path = os.path.join(folder, log)
    assert err.endswith(f"CI failed (status 8) in {phase}; its output is kept in {path}\n"), err
    with open(path) as f:
        assert f.read() == f"{fail_step} of a\n"
    # The failing phase's output is shown (ctest's closing lines among it),
    # and no phase after it ran.
    lines = out.splitlines()
    assert f"{fail_step} of a" in lines
    assert not [l for l in lines if l.endswith(" of a") and STEPS.index(l.split()[0]) > STEPS.index(fail_step)]


def test_two_runs_at_once_keep_their_own_logs(tree):
    runs = [start(tree, run_id, "install-deps", pause="0.5") for run_id in ("a", "b")]
    results = [run.communicate(timeout=30) for run in runs]
    for run_id, run, (out, err) in zip(("a", "b"), runs, results):
        assert run.returncode == 8
        assert f"install-deps of {run_id}\n" in out
        path = err.rsplit(" ", 1)[1].strip()
        with open(path) as f:
            assert f.read() == f"install-deps of {run_id}\n"
    assert len(kept(tree)) == 2
