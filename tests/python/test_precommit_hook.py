"""The pre-commit hook, run by pre-commit itself on a staged repository."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest

from conftest import REPO

PRE_COMMIT = shutil.which("pre-commit")
SECRET = 'api_key = "Zq8rT2vLp9XwK4mN"\n'
NAMES = [".env", "settings.toml", "deploy.cfg", "notes.txt", "Dockerfile", "app.py"]


@pytest.mark.skipif(PRE_COMMIT is None or shutil.which("tarvex") is None,
                    reason="needs pre-commit and the tarvex command on PATH")
def test_the_installed_hook_sees_what_the_scanner_sees(tmp_path):
    # Before, the hook's file filter passed only source files, so a secret in
    # a staged .env or .toml that `tarvex scan` reports went through.
    project = tmp_path / "project"
    project.mkdir()
    # git and pre-commit run as a user runs them: without the sanitizer
    # runtime and the sanitized build that the test command may preload.
    env = {k: v for k, v in os.environ.items() if k not in {"LD_PRELOAD", "PYTHONPATH"}}
    env.update(HOME=str(tmp_path), PRE_COMMIT_HOME=str(tmp_path / "cache"),
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")
    git = ["git", "-C", str(project)]
    subprocess.run([*git, "init", "-q"], check=True, env=env)
    for name in NAMES:
        (project / name).write_text(SECRET)
    (project / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00")  # skipped, not a failure
    subprocess.run([*git, "add", "."], check=True, env=env)
    result = subprocess.run(
        [PRE_COMMIT, "try-repo", str(REPO), "tarvex-scan-installed"],
        cwd=project, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stdout + result.stderr
    for name in NAMES:
        assert f"{name}:1: critical hardcoded-secret (SEC-002)" in result.stdout

    for name in NAMES:
        (project / name).write_text("nothing to see\n")
    subprocess.run([*git, "add", "."], check=True, env=env)
    result = subprocess.run(
        [PRE_COMMIT, "try-repo", str(REPO), "tarvex-scan-installed"],
        cwd=project, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
