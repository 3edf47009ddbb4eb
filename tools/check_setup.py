#!/usr/bin/env python3
"""Checks that set-up never leans on what an earlier run left behind.

The project's own build skips pip's build isolation so that rebuilds reuse
its CMake tree; that is only sound for the project itself. A third-party
package installed the same way is built with whatever the virtual
environment happens to hold, which works where pip's cache already has its
wheel and fails on a new machine (a source-only release built with an old
setuptools). So every pip command in the scripts that skips build isolation
must also skip dependencies and name nothing but the project, and the
project's own build requirements must be ones set-up installs into the
environment beforehand.

    tools/check_setup.py      # exit 1 naming each offending command
"""

from __future__ import annotations

import re
import shlex
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SCRIPTS = [*sorted((REPO / "scripts").rglob("*.sh")), REPO / ".ci" / "run"]
PROJECT = {".", "./", "$PWD", "${PWD}"}


def commands(text: str):
    """Each logical line of a shell script (continuations joined), with its first line number."""
    pending, first = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.split(" #", 1)[0].rstrip() if not line.lstrip().startswith("#") else ""
        if not pending:
            first = number
        if stripped.endswith("\\"):
            pending += stripped[:-1] + " "
            continue
        yield first, pending + stripped
        pending = ""


def problems_in(path: Path, text: str) -> list[str]:
    found = []
    for number, command in commands(text):
        if "--no-build-isolation" not in command:
            continue
        where = f"{path.relative_to(REPO)}:{number}"
        try:
            words = shlex.split(command, comments=False)
        except ValueError:
            words = command.split()
        if "--no-deps" not in words:
            found.append(f"{where}: skips build isolation without --no-deps, so the"
                         " dependencies would be built without it too")
        # Positional arguments after the pip verb: what gets built.
        targets = []
        skip_next = False
        for word in words[words.index("--no-build-isolation"):]:
            if skip_next:
                skip_next = False
            elif word in {"-C", "--config-settings", "-w", "--wheel-dir", "-r", "-c"}:
                skip_next = True
            elif not word.startswith("-") and not re.match(r"^[>&|]|^\d?>", word):
                targets.append(word)
        others = [t for t in targets if t not in PROJECT and not t.startswith('"$')]
        if others:
            found.append(f"{where}: builds {', '.join(others)} without build isolation;"
                         " only the project itself may be")
    return found


def build_requirements() -> list[str]:
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    match = re.search(r"^\[build-system\]\s*\nrequires\s*=\s*\[([^\]]*)\]", text, re.M)
    return re.findall(r'"([^"]+)"', match.group(1)) if match else []


def main() -> int:
    problems = []
    for path in SCRIPTS:
        if path.exists():
            problems += problems_in(path, path.read_text(encoding="utf-8"))
    setup = (REPO / "scripts" / "setup.sh").read_text(encoding="utf-8")
    for requirement in build_requirements():
        name = re.split(r"[<>=!~ \[;]", requirement, maxsplit=1)[0]
        if name not in setup:
            problems.append(f"pyproject.toml: the build needs {requirement}, which"
                            " scripts/setup.sh does not install before the build")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
