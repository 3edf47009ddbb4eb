"""scripts/setup.sh on machines it cannot finish on: one line saying what to do, exit 2."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO

MISSING = "libpcre2-dev"


def machine(tmp_path: Path, *, root: bool, with_apt: bool, with_sudo: bool) -> dict[str, str]:
    """A PATH holding this machine's commands but for the ones left out, a
    dpkg that reports MISSING as not installed, and `id -u` as asked."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    left_out = {"dpkg-query", "id"} | ({"apt-get"} if not with_apt else set()) | (
        {"sudo"} if not with_sudo else set())
    for directory in ("/usr/local/bin", "/usr/bin", "/usr/sbin"):
        for entry in Path(directory).iterdir():
            target = bin_dir / entry.name
            if entry.name not in left_out and not target.exists():
                target.symlink_to(entry)
    (bin_dir / "dpkg-query").write_text(
        f'#!/bin/sh\n[ "$3" = "{MISSING}" ] && exit 1\necho "install ok installed"\n')
    (bin_dir / "id").write_text(f"#!/bin/sh\necho {0 if root else 1000}\n")
    for fake in ("dpkg-query", "id"):
        (bin_dir / fake).chmod(0o755)
    return {"PATH": str(bin_dir), "HOME": str(tmp_path), "PYTHON": sys.executable}


@pytest.mark.parametrize("root, with_apt, with_sudo, message", [
    (True, False, True, f"missing Debian packages and no apt-get to install them: {MISSING}"),
    (False, True, False, f"missing Debian packages; as root, run: apt-get install {MISSING}"),
])
def test_what_setup_cannot_do_is_said_in_one_line(tmp_path, root, with_apt, with_sudo, message):
    env = machine(tmp_path, root=root, with_apt=with_apt, with_sudo=with_sudo)
    # A copy, so that nothing can touch this checkout's .venv.
    (tmp_path / "checkout" / "scripts").mkdir(parents=True)
    script = tmp_path / "checkout" / "scripts" / "setup.sh"
    script.write_bytes((REPO / "scripts" / "setup.sh").read_bytes())
    result = subprocess.run(["bash", str(script)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    assert result.stderr == f"setup: {message}\n"


def test_an_unknown_option_is_a_usage_error():
    # bash runs without the sanitizer runtime that the test command may preload.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run(["bash", str(REPO / "scripts" / "setup.sh"), "--tset"],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 2
    assert "usage: scripts/setup.sh" in result.stderr
