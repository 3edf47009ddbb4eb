"""The release configuration asks for exactly the intended wheels."""

from __future__ import annotations

import importlib.util
import subprocess
import sys

import pytest

from conftest import REPO

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 11) or importlib.util.find_spec("cibuildwheel") is None,
    reason="cibuildwheel 3 (Python 3.11+) is not installed",
)


@pytest.mark.parametrize("platform, expected", [
    ("linux", ["cp310-manylinux_x86_64", "cp310-manylinux_aarch64"]),
    ("macos", ["cp310-macosx_x86_64", "cp310-macosx_arm64"]),
])
def test_one_abi3_build_per_platform(platform, expected):
    # Neither free-threaded nor musllinux builds, nor one per CPython version:
    # the cp310 abi3 wheel serves every later CPython.
    result = subprocess.run([sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", platform,
                             str(REPO)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.split()) == sorted(expected)
