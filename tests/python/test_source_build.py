"""A source build on a machine without one of the native libraries explains itself."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import REPO

CMAKE = shutil.which("cmake")
# Configuring needs a build tool, though nothing is built: Ninja (which the
# project's own set-up installs) where there is one, else make.
NINJA = shutil.which("ninja")
GENERATOR = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}"] if NINJA else []


@pytest.mark.skipif(CMAKE is None, reason="cmake is not on PATH")
@pytest.mark.skipif(NINJA is None and shutil.which("make") is None,
                    reason="neither ninja nor make is on PATH")
@pytest.mark.parametrize("found, named, package", [
    ([], "Vectorscan (or Hyperscan)", "libvectorscan-dev"),
    (["HS", "YAML"], "libsodium", "libsodium-dev"),
])
def test_a_missing_library_is_named_with_its_package(tmp_path, found, named, package):
    if not Path("/usr/include/hs/hs.h").exists():
        pytest.skip("the development headers are not in /usr/include here")
    # The system's header directory is out of CMake's search, as on a machine
    # without the development packages; `found` ones are given by hand.
    given = [f"-D{name}_INCLUDE_DIR=/usr/include" for name in found]
    # CMake itself runs without the sanitizer runtime that the test command
    # may preload into this interpreter.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run(
        [CMAKE, "-S", str(REPO), "-B", str(tmp_path / "build"), *GENERATOR,
         "-DCMAKE_IGNORE_PATH=/usr/include", "-DTARVEX_BUILD_EXTENSION=OFF", *given],
        capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode != 0
    [line] = [ln for ln in result.stderr.splitlines() if ln.startswith("Tarvex needs")]
    assert line.startswith(f"Tarvex needs {named} to build from source")
    assert f"Debian/Ubuntu: {package};" in line
