"""Shared fixtures for the Python tests of the engine."""

from __future__ import annotations

import contextlib
import gc
import importlib
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# Vendored reference data (SARIF schema, Wycheproof vectors), with its licences.
TEST_DATA = REPO / "tests" / "data"

# Set by the test command when the extension under test is the ASan+UBSan build.
SANITIZED = os.environ.get("TARVEX_TEST_SANITIZED") == "1"


@pytest.fixture(autouse=True)
def _isolated_cwd(tmp_path, monkeypatch):
    """The engine works relative to the current directory: give each test its own."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def engine():
    from tarvex_core_rs import TarvexEngine

    return TarvexEngine()


@pytest.fixture(scope="session")
def probe():
    """The test-only module that drives the boundary through its failure paths."""
    directory = os.environ.get("TARVEX_TEST_PROBE_DIR")
    if not directory:
        pytest.skip("TARVEX_TEST_PROBE_DIR is not set (scripts/test.sh sets it)")
    sys.path.insert(0, directory)
    try:
        return importlib.import_module("_tarvex_boundary_probe")
    finally:
        sys.path.remove(directory)


def run_tarvex(*args, **kwargs):
    """The `tarvex` command run as a user runs it: a new process of this interpreter."""
    return subprocess.run(
        [sys.executable, "-m", "tarvex", *args], capture_output=True, timeout=120, **kwargs
    )


@contextlib.contextmanager
def interrupted_when(should_interrupt):
    """A SIGALRM every millisecond while the block runs, whose handler raises
    KeyboardInterrupt, as Ctrl-C would, once should_interrupt() says so.
    Signals that arrive while nobody checks merge into one run of the
    handler, so only a call that checks for signals as it works sees the
    moment. The collector is off meanwhile: a gc callback that another
    library installed (hypothesis has one) would run Python code mid-call,
    where the handler's exception would be swallowed as unraisable."""

    def handler(signum, frame):
        if should_interrupt():
            raise KeyboardInterrupt

    collecting = gc.isenabled()
    gc.disable()
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        if collecting:
            gc.enable()
