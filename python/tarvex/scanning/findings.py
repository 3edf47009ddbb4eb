"""Findings of `tarvex scan`: identity, suppressions, secrets, baselines.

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

import hashlib
import json
import math
import os
import re
from collections import Counter
from typing import TYPE_CHECKING

from tarvex import _native
from tarvex.catalogue import GATES
from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from typing import Any, Iterable

    from tarvex.catalogue import Gate
    from tarvex.severity import Severity

_IGNORE = re.compile(r"tarvex:\s*ignore(?:\[([^\]]*)\])?")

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
# which patterns match a line and where matches end; columns, redaction and
# the placeholder filter need where they start.
# Compiled on first use: a scan without matches needs none of them.
_SPAN_PATTERNS: list[re.Pattern[str] | None] = [None] * len(_native.BUILTIN_PATTERNS)


def _span_pattern(index: int) -> re.Pattern[str]:
    pattern = _SPAN_PATTERNS[index]
    if pattern is None:
        pattern = _SPAN_PATTERNS[index] = _python_pattern(_native.BUILTIN_PATTERNS[index][3])
    return pattern

_SECRET_INDEX = next(g.index for g in GATES if g.kind.kind_id == SECRET_KIND)
_SECRET_MASK = 1 << _SECRET_INDEX

_SECRET_VALUE = re.compile(r"""(['"])([^'"]*)\1\s*$|(?i:bearer)\s+(\S+)$""")

# Words that mark a value as a placeholder rather than a credential.
_PLACEHOLDER_WORDS = re.compile(
    r"(?i)example|sample|placeholder|dummy|fake|test|changeme|change[-_]me|your[-_]?|xxx|"
    r"redacted|replace|insert|todo|secret[-_]?here|key[-_]?here|token[-_]?here|\.\.\.|<|>|"
    r"\$\{|\{\{|%\(|\*\*\*"
)


def entropy(text: str) -> float:
    """Shannon entropy in bits per character."""
    if not text:
        return 0.0
    counts = Counter(text)
    total = len(text)
    return -sum(c / total * math.log2(c / total) for c in counts.values())


# Names rather than values: an environment variable's (OPENAI_API_KEY), an
# identifier's (access_token), a word in prose ("bearer authentication.").
_NAME_LIKE = re.compile(r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+|[a-z]+(?:_[a-z]+)+|[a-z]+[.,;:!?)]")


def is_placeholder(value: str) -> bool:
    """A value that looks like documentation rather than a credential: a
    placeholder word, a plain lower-case word, a name, or too little entropy."""
    if _PLACEHOLDER_WORDS.search(value):
        return True
    if value.isalpha() and value.islower():
        return True
    if _NAME_LIKE.fullmatch(value):
        return True
    return len(set(value)) <= 4 or entropy(value) < 3.0


def secret_values(content: str) -> list[tuple[int, int]]:
    """Spans of the credential values in a line the secret pattern matched."""
    values = []
    for match in _span_pattern(_SECRET_INDEX).finditer(content):
        found = _SECRET_VALUE.search(match.group(0))
        if found is None:
            continue
        group = 2 if found.group(2) is not None else 3
        start = match.start() + found.start(group)
        end = match.start() + found.end(group)
        if end > start:
            values.append((start, end))
    return values


def secret_check(content: str) -> tuple[list[tuple[int, int]], bool, bool]:
    """What the secret rules make of a line: (the UTF-8 byte spans of its
    credential values, whether it holds any, whether all are placeholders).
    The core's report asks this for lines that are not ASCII; on ASCII lines
    it applies the same rules itself."""
    spans = secret_values(content)
    if not spans:
        return [], False, False
    return (utf8_spans(content, spans), True,
            all(is_placeholder(content[s:e]) for s, e in spans))


def utf8_spans(content: str, spans: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Spans in code points of `content` as spans in its UTF-8 bytes."""
    if content.isascii():
        return spans
    return [(len(content[:start].encode("utf-8")), len(content[:end].encode("utf-8")))
            for start, end in spans]


def redact(content: str, spans: list[tuple[int, int]]) -> str:
    """The line with each credential value (or custom rule match) replaced by
    asterisks; overlapping spans are masked as one."""
    merged: list[tuple[int, int]] = []
    for start, end in sorted(spans):
        if merged and start < merged[-1][1]:
            if end > merged[-1][1]:
                merged[-1] = (merged[-1][0], end)
        else:
            merged.append((start, end))
    for start, end in reversed(merged):
        content = content[:start] + "*" * 8 + content[end:]
    return content


class Finding:
    __slots__ = ("gate", "path", "repo_path", "line", "content", "occurrence", "suppressed_by",
                 "redacted", "column", "end_column", "severity", "source", "lead")

    def __init__(self, gate: Gate, path: str, repo_path: str, line: int, content: str,
                 severity: Severity) -> None:
        self.gate = gate  # the built-in pattern (or custom rule) that matched
        self.path = path  # for people: relative to the current directory when below it
        self.repo_path = repo_path  # relative to the repository root, "/"-separated
        self.line = line
        self.content = content  # the whole line, trimmed
        self.redacted = content  # the same with credential values masked
        self.occurrence = 1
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
        key = f"{self.gate.kind.kind_id}\0{self.repo_path}\0{self.content}\0{self.occurrence}"
        return hashlib.sha256(key.encode("utf-8", "surrogateescape")).hexdigest()

    def span(self) -> tuple[int, int] | None:
        """Where the match starts and ends in the trimmed line."""
        pattern = _span_pattern(self.gate.index) if self.gate.index >= 0 else None
        if pattern is None:
            return None
        match = pattern.search(self.content)
        return (match.start(), match.end()) if match else None

    def sort_key(self) -> tuple[str, int, int, str]:
        return (self.path, self.line, -self.severity.value, self.gate.kind.kind_id)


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


def inline_suppression(line: str, ids: Iterable[str]) -> bool:
    """True when the line carries a `tarvex: ignore` that covers one of `ids`
    (rule IDs or kind IDs)."""
    for match in _IGNORE.finditer(line):
        listed = match.group(1)
        if listed is None:
            return True
        wanted = {part.strip() for part in listed.split(",") if part.strip()}
        if wanted & set(ids):
            return True
    return False


def number_occurrences(findings: list[Finding]) -> None:
    """Occurrence numbers among findings of one kind with identical line text
    in one file; `findings` in (path, line) order."""
    seen: dict[tuple[str, str, str], int] = {}
    for finding in findings:
        key = (finding.gate.kind.kind_id, finding.repo_path, finding.content)
        count = seen.get(key, 0) + 1
        seen[key] = count
        finding.occurrence = count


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

    def apply(self, findings: Iterable[Finding]) -> None:
        """Marks as baselined the findings the baseline accounts for, repeats counted."""
        left = Counter(self.counts)
        for finding in findings:
            if finding.suppressed:
                continue
            fingerprint = finding.fingerprint()
            if left[fingerprint] > 0:
                left[fingerprint] -= 1
                finding.suppressed_by = "baseline"


_LABELS: dict[Severity, str] = {}  # severity -> label, without the enum's attribute machinery per finding


def as_dict(finding: Finding, redacted: bool) -> dict[str, Any]:
    """The JSON form of a finding (one shape for every finding)."""
    gate = finding.gate
    label = _LABELS.get(finding.severity)
    if label is None:
        label = _LABELS[finding.severity] = finding.severity.label
    return {
        "fingerprint": finding.fingerprint(),
        "kind": gate.kind.kind_id,
        "rule_id": gate.rule_id,
        "severity": label,
        "title": gate.kind.title,
        "name": gate.name,
        "references": [gate.reference],
        "path": finding.path,
        "line": finding.line,
        "snippet": finding.redacted if redacted else finding.content,
        "suppressed": finding.suppressed_by,
    }
