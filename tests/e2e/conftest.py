"""Fixtures the end-to-end tests share, and one scratch folder per run."""
import shutil
import tempfile

import pytest

import backend_proc
from backend_proc import BackendHome
from pulse_server import PulseServer
from skip_status import pytest_runtest_logreport, pytest_sessionfinish  # noqa: F401  (hooks of this run)

SCRATCH = pytest.StashKey[str]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """tmp_path folders go in a folder of this run's own under TMPDIR, which
    pytest_unconfigure removes whatever the outcome (pytest would otherwise
    keep its last three runs' folders)."""
    if config.option.basetemp is None:
        config.option.basetemp = config.stash[SCRATCH] = tempfile.mkdtemp(prefix="tirsano-pytest-")


def pytest_unconfigure(config):
    scratch = config.stash.get(SCRATCH, None)
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)


def pytest_runtest_setup(item):
    backend_proc.forget_started()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test shows the end of what each of its backends said on
    standard error: an exit status alone does not say why."""
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        for i, backend in enumerate(backend_proc.started_since_forget()):
            report.sections.append((f"backend {i} standard error, last 40 lines",
                                    "\n".join(backend.stderr_lines[-40:])))


@pytest.fixture
def home():
    """A scratch home for one backend run, removed afterwards."""
    h = BackendHome()
    yield h
    h.cleanup()


@pytest.fixture
def pulse():
    """A private sound server whose default sink "Speakers" is what the
    computer plays, and whose monitor is the default microphone."""
    s = PulseServer(sinks=(("tirsano_spk", "Speakers", 48000),))
    try:
        s.pactl("set-default-sink", "tirsano_spk")
        s.pactl("set-default-source", "tirsano_spk.monitor")
        yield s
    finally:
        s.stop()  # resumes a frozen server first
