"""Lines changed since a git ref, for `tarvex scan --diff-base REF`.

Changed lines are the added and modified lines of ``git diff REF`` (the
working tree against REF) plus every line of untracked files that are not
ignored: what a pull-request check should look at. Paths are relative to
the repository root.
"""

from __future__ import annotations

import os
import re
import subprocess

from tarvex.errors import TarvexError

_HUNK = re.compile(rb"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@")


class DiffError(TarvexError):
    pass


def _git(args: list[str], cwd: str) -> bytes:
    try:
        completed = subprocess.run(["git", *args], cwd=cwd, capture_output=True, check=False)
    except OSError as error:
        raise DiffError(f"--diff-base needs git: {error.strerror or error}") from None
    if completed.returncode != 0:
        message = completed.stderr.decode("utf-8", "replace").strip().splitlines()
        raise DiffError(message[-1] if message else f"git {args[0]} failed")
    return completed.stdout


def _unquote(path: bytes) -> bytes:
    """Git's C-style quoting of unusual path bytes undone."""
    if not path.startswith(b'"'):
        return path
    body = path[1:-1]
    out = bytearray()
    i = 0
    simple = {b"n": 10, b"t": 9, b'"': 34, b"\\": 92, b"a": 7, b"b": 8, b"f": 12, b"r": 13,
              b"v": 11}
    while i < len(body):
        c = body[i:i + 1]
        if c == b"\\" and i + 1 < len(body):
            nxt = body[i + 1:i + 2]
            if nxt.isdigit():
                out.append(int(body[i + 1:i + 4], 8))
                i += 4
                continue
            out.append(simple.get(nxt, nxt[0]))
            i += 2
            continue
        out += c
        i += 1
    return bytes(out)


def changed_lines(ref: str, where: str) -> dict[str, set[int] | range]:
    """{repository-relative path: changed line numbers} since `ref`."""
    cwd = where if os.path.isdir(where) else (os.path.dirname(where) or ".")
    top = os.fsdecode(_git(["rev-parse", "--show-toplevel"], cwd).rstrip(b"\n"))
    if ref.startswith("-"):
        raise DiffError(f"{ref}: not a git ref")
    try:
        _git(["rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"], top)
    except DiffError:
        raise DiffError(f"{ref}: no such git ref") from None
    patch = _git(["-c", "core.quotePath=true", "diff", "--unified=0", "--no-color",
                  "--no-ext-diff", "--no-renames", ref, "--"], top)
    changed: dict[str, set[int] | range] = {}
    current: set[int] | None = None
    for line in patch.split(b"\n"):
        if line.startswith(b"+++ "):
            target = line[4:]
            if target == b"/dev/null":
                current = None
                continue
            target = _unquote(target)
            if target.startswith(b"b/"):
                target = target[2:]
            current = set()
            changed[os.fsdecode(target)] = current
        elif current is not None:
            hunk = _HUNK.match(line)
            if hunk:
                start = int(hunk.group(1))
                count = int(hunk.group(2)) if hunk.group(2) is not None else 1
                current.update(range(start, start + count))
    untracked = _git(["ls-files", "-z", "--others", "--exclude-standard"], top)
    for name in untracked.split(b"\0"):
        if name:
            changed[os.fsdecode(name)] = range(1, 1 << 62)
    return changed
