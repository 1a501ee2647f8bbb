"""A run whose every test skipped ends with SKIPPED_STATUS instead of 0, so
that CTest, which runs one file as one test, shows the file as not run (its
SKIP_RETURN_CODE) rather than as passed."""

SKIPPED_STATUS = 77

_ran = set()
_skipped = set()


def pytest_runtest_logreport(report):
    # An expected failure ran; a skip in setup or in the test did not.
    if report.skipped and not hasattr(report, "wasxfail"):
        _skipped.add(report.nodeid)
    elif report.when == "call" or report.failed:
        _ran.add(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _skipped and not _ran:
        session.exitstatus = SKIPPED_STATUS
