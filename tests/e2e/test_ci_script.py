"""CI's own script in a copy of its folder whose steps are stand-ins: each
phase's output is kept in a folder of the run's own in TMPDIR, gone after a
run that passed, kept after one that failed, whose message names the phase
and its log; never shared by two runs. The sanitized build runs beside the
end-to-end tests, and a failure of either stops the other."""
import os
import shutil
import subprocess
import time

import pytest

CI_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".ci", "run")
STEPS = ["install-deps", "run-tests", "run-sanitized-unit-tests", "run-fuzz"]
# Each call of a step after the set-up, in the order its output is shown.
CALLS = ["run-tests build --build-only", "run-tests build --tests-only",
         "run-sanitized-unit-tests build-asan --build-only", "run-sanitized-unit-tests build-asan --tests-only",
         "run-fuzz 20 build-asan"]


@pytest.fixture
def tree(tmp_path):
    """A folder holding .ci/run and stand-ins of its steps: each says its
    name, its arguments and the run's RUN_ID, and fails with status 8 when
    FAIL_STEP names it so; the call PAUSE_CALL names waits PAUSE seconds
    first, then leaves a file in TMPDIR."""
    os.makedirs(tmp_path / "tree" / ".ci")
    os.makedirs(tmp_path / "tree" / "scripts")
    os.makedirs(tmp_path / "tmp")
    shutil.copy2(CI_RUN, tmp_path / "tree" / ".ci" / "run")
    for step in STEPS:
        path = tmp_path / "tree" / "scripts" / step
        path.write_text(f'#!/bin/sh\ncall="{step}${{*:+ $*}}"\necho "$call of $RUN_ID"\n'
                        f'if [ "$PAUSE_CALL" = "$call" ]; then sleep "$PAUSE"; touch "$TMPDIR/left"; fi\n'
                        f'[ "$FAIL_STEP" != "$call" ] || exit 8\n')
        path.chmod(0o755)
    return tmp_path


def start(tree, run_id, fail_step="", pause_call="", pause="0"):
    env = dict(os.environ, TMPDIR=str(tree / "tmp"), RUN_ID=run_id, FAIL_STEP=fail_step, PAUSE_CALL=pause_call,
               PAUSE=pause)
    return subprocess.Popen([str(tree / "tree" / ".ci" / "run")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, text=True)


def kept(tree):
    return sorted(str(tree / "tmp" / name) for name in os.listdir(tree / "tmp"))


@pytest.mark.parametrize("fail_step,phase,log", [
    ("", None, None),
    ("install-deps", "the set-up (scripts/install-deps)", "install-deps.log"),
    (CALLS[0], "the build (scripts/run-tests --build-only)", "build.log"),
    (CALLS[1], "the tests (scripts/run-tests --tests-only)", "run-tests.log"),
    (CALLS[2], "the sanitized build (scripts/run-sanitized-unit-tests --build-only)", "sanitized-build.log"),
    (CALLS[3], "the sanitized tests (scripts/run-sanitized-unit-tests --tests-only)", "sanitized-tests.log"),
    (CALLS[4], "the fuzzing (scripts/run-fuzz)", "fuzz.log"),
])
def test_a_failure_names_its_phase_and_keeps_its_output(tree, fail_step, phase, log):
    run = start(tree, "a", fail_step)
    out, err = run.communicate(timeout=30)
    if phase is None:
        assert run.returncode == 0, err
        assert kept(tree) == []
        # Every phase ran, the set-up's output kept out of the way.
        assert [l for l in out.splitlines() if not l.startswith("[ci] ")] == [f"{c} of a" for c in CALLS]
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
    shown = CALLS[:CALLS.index(fail_step) + 1] if fail_step in CALLS else [fail_step]
    assert [l for l in lines if l.endswith(" of a")] == [f"{c} of a" for c in shown]


@pytest.mark.parametrize("fail_step,still_running", [
    # The tests fail while the sanitized build beside them still runs.
    (CALLS[1], CALLS[2]),
])
def test_a_failure_stops_the_phase_beside_it(tree, fail_step, still_running):
    run = start(tree, "a", fail_step, pause_call=still_running, pause="3")
    out, err = run.communicate(timeout=30)
    assert run.returncode == 8, err
    # Longer than the pause: a stand-in left running would have left its file.
    time.sleep(4)
    assert not os.path.exists(tree / "tmp" / "left")
    assert f"{still_running} of a" not in out.splitlines()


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
