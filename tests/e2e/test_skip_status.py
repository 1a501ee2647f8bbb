"""A file whose every test skipped ends with its own status, so that CTest
shows it as not run; a file where anything ran keeps pytest's status."""
import os
import subprocess
import sys

import pytest

from skip_status import SKIPPED_STATUS

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = [
    ("every test skipped by a mark",
     "import pytest\n@pytest.mark.skipif(True, reason='x')\ndef test_a(): pass\n"
     "@pytest.mark.skipif(True, reason='x')\ndef test_b(): pass\n", SKIPPED_STATUS),
    ("every test skipped from inside", "import pytest\ndef test_a(): pytest.skip('x')\n", SKIPPED_STATUS),
    ("a fixture skipping every test",
     "import pytest\n@pytest.fixture\ndef f(): pytest.skip('x')\ndef test_a(f): pass\ndef test_b(f): pass\n",
     SKIPPED_STATUS),
    ("one passed, one skipped", "import pytest\ndef test_a(): pass\ndef test_b(): pytest.skip('x')\n", 0),
    ("one failed, one skipped", "import pytest\ndef test_a(): assert False\ndef test_b(): pytest.skip('x')\n", 1),
    ("an expected failure ran", "import pytest\n@pytest.mark.xfail\ndef test_a(): assert False\n"
     "def test_b(): pytest.skip('x')\n", 0),
    ("nothing collected", "x = 1\n", 5),
]


@pytest.mark.parametrize("source,status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_exit_status(tmp_path, source, status):
    (tmp_path / "test_case.py").write_text(source)
    env = dict(os.environ, PYTHONPATH=HERE)
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "skip_status",
                           "--rootdir", str(tmp_path), str(tmp_path / "test_case.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stdout + done.stderr
