"""Fixtures the end-to-end tests share."""
import pytest

from backend_proc import BackendHome


@pytest.fixture
def home():
    """A scratch home for one backend run, removed afterwards."""
    h = BackendHome()
    yield h
    h.cleanup()
