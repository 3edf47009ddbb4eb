"""Findings of `tarvex scan`: identity, columns, baselines.

The core makes the findings (tarvex.scanning.records); this module gives
them their Python form.

A finding is one kind of finding (``tarvex.catalogue.KINDS``: one per
built-in pattern, or a custom rule) on one line of one file. Its identity,
shared by every report, baselines and configuration:

- ``kind``: the stable kind ID (``hardcoded-secret``), the SARIF ``ruleId``,
  and the key of severities and switches;
- ``rule_id``: the rule ID the engine reports for it (``SEC-002``), with its
  statutory references; ``tarvex: ignore[SEC-002]`` on a line suppresses every
  kind with that rule ID there, ``tarvex: ignore[hardcoded-secret]`` that
  kind alone, a bare ``tarvex: ignore`` everything on the line;
- ``fingerprint``: SHA-256 of kind, path relative to the repository root,
  line text and its occurrence number among identical lines of the file; it
  does not move when lines are added above, and does not depend on the
  directory the scan ran from.
"""

from __future__ import annotations

import json
import os
import re
from collections import Counter
from typing import TYPE_CHECKING

from tarvex import _native
from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from typing import Iterable

    from tarvex.catalogue import Gate
    from tarvex.scanning.records import Findings
    from tarvex.severity import Severity

# The Unicode White_Space property, as the core's patterns use it for "\s".
_WHITE_SPACE_CHARS = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
    "\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
)
_WHITE_SPACE = "[" + _WHITE_SPACE_CHARS + "]"

SECRET_KIND = "hardcoded-secret"


def _python_pattern(pattern: str) -> re.Pattern[str]:
    return re.compile(pattern.replace(r"\s", _WHITE_SPACE))


# The built-in patterns again, for match starts: the core's matcher reports
# which patterns match a line and where matches end; SARIF's columns need
# where they start.
# Compiled on first use: a scan without matches needs none of them.
_SPAN_PATTERNS: list[re.Pattern[str] | None] = [None] * len(_native.BUILTIN_PATTERNS)


def _span_pattern(index: int) -> re.Pattern[str]:
    pattern = _SPAN_PATTERNS[index]
    if pattern is None:
        pattern = _SPAN_PATTERNS[index] = _python_pattern(_native.BUILTIN_PATTERNS[index][3])
    return pattern


def utf8_spans(content: str, spans: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Spans in code points of `content` as spans in its UTF-8 bytes."""
    if content.isascii():
        return spans
    return [(len(content[:start].encode("utf-8")), len(content[:end].encode("utf-8")))
            for start, end in spans]


class Finding:
    """One finding as the core made it (tarvex.scanning.records)."""

    __slots__ = ("gate", "path", "repo_path", "line", "content", "suppressed_by", "redacted",
                 "column", "end_column", "severity", "source", "lead", "_made", "_index")

    def __init__(self, gate: Gate, path: str, repo_path: str, line: int, content: str,
                 severity: Severity, made: Findings, index: int) -> None:
        self.gate = gate  # the built-in pattern (or custom rule) that matched
        self.path = path  # for people: relative to the current directory when below it
        self.repo_path = repo_path  # relative to the repository root, "/"-separated
        self.line = line
        self.content = content  # the whole line, trimmed
        self.redacted = content  # the same with credential values masked
        self._made = made  # the core's findings, and this one's place among them
        self._index = index
        self.suppressed_by: str | None = None  # "inline" or "baseline"
        self.column: int | None = None  # 1-based, in code points, when known
        self.end_column: int | None = None
        self.severity = severity
        self.source: object = None  # where to find the file again (columns)
        self.lead: int | None = None  # code points trimmed off the line's start, when known

    @property
    def kind(self) -> str:
        return self.gate.kind.kind_id

    @property
    def rule_id(self) -> str:
        return self.gate.rule_id

    @property
    def suppressed(self) -> bool:
        return self.suppressed_by is not None

    def fingerprint(self) -> str:
        return self._made.fingerprint(self._index)

    def span(self) -> tuple[int, int] | None:
        """Where the match starts and ends in the trimmed line."""
        pattern = _span_pattern(self.gate.index) if self.gate.index >= 0 else None
        if pattern is None:
            return None
        match = pattern.search(self.content)
        return (match.start(), match.end()) if match else None


def below(absolute: str, base: str) -> str | None:
    """os.path.relpath(absolute, base) for a normalised absolute path strictly
    below the normalised absolute directory `base`, without its work; None
    for any other path."""
    prefix = base if base.endswith(os.sep) else base + os.sep
    return absolute[len(prefix):] if absolute.startswith(prefix) and absolute != prefix else None


def display_path(file: str, cwd: str | None = None) -> str:
    """`file` relative to the current directory if it lies below it, else absolute."""
    cwd = cwd or os.getcwd()
    absolute = os.path.abspath(file)
    relative = below(absolute, cwd)
    if relative is not None:
        return relative.replace(os.sep, "/")
    try:
        relative = os.path.relpath(absolute, cwd)
    except ValueError:
        return absolute
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        return absolute
    return relative.replace(os.sep, "/")


class BaselineError(TarvexError, ValueError):
    pass


class Baseline:
    """Fingerprints of accepted findings, with how many times each occurred."""

    TOOL = "tarvex"
    VERSION = 2

    def __init__(self, counts: Counter[str] | None = None) -> None:
        self.counts: Counter[str] = counts or Counter()

    @classmethod
    def load(cls, path: str) -> "Baseline":
        with open(path, "rb") as handle:
            raw = handle.read()
        try:
            data = json.loads(raw)
        except ValueError:
            raise BaselineError("not a tarvex baseline (not JSON)") from None
        if not isinstance(data, dict) or data.get("tool") != cls.TOOL:
            raise BaselineError("not a tarvex baseline (written by another tool?)")
        if data.get("version") != cls.VERSION:
            raise BaselineError(
                f"baseline version {data.get('version')!r} is not {cls.VERSION}; "
                "write it again with --write-baseline"
            )
        fingerprints = data.get("fingerprints")
        if not isinstance(fingerprints, dict) or not all(
            isinstance(k, str) and isinstance(v, int) and not isinstance(v, bool) and v > 0
            for k, v in fingerprints.items()
        ):
            raise BaselineError("malformed fingerprints")
        return cls(Counter(fingerprints))

    @classmethod
    def of(cls, findings: Iterable[Finding]) -> "Baseline":
        return cls(Counter(f.fingerprint() for f in findings if not f.suppressed))

    def dumps(self) -> str:
        data = {"tool": self.TOOL, "version": self.VERSION,
                "fingerprints": dict(sorted(self.counts.items()))}
        return json.dumps(data, indent=2, sort_keys=True) + "\n"
