"""Findings of a detailed scan, as the `tarvex scan` command handles them.

Adds to the engine's findings what a CI run needs: inline suppressions
(`tarvex: ignore` or `tarvex: ignore[ID,...]` on the line itself), stable
fingerprints that survive edits elsewhere in the file, and baselines.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
from collections import Counter
from typing import TYPE_CHECKING

from tarvex.catalogue import split_ids

if TYPE_CHECKING:
    from typing import Any, Iterable

_IGNORE = re.compile(r"tarvex:\s*ignore(?:\[([^\]]*)\])?")


class Finding:
    """One finding of the engine, with what the command adds to it."""

    __slots__ = ("raw", "path", "occurrence", "rule_ids", "suppressed_by")

    def __init__(self, raw: dict[str, Any], path: str, occurrence: int,
                 rule_ids: list[str]) -> None:
        self.raw = raw  # the engine's dictionary, unchanged
        self.path = path  # the file, relative to the current directory when under it
        self.occurrence = occurrence  # 1 for the first line with this text in this file, 2, ...
        self.rule_ids = rule_ids
        self.suppressed_by: str | None = None  # "inline" or "baseline"

    @property
    def suppressed(self) -> bool:
        return self.suppressed_by is not None

    def fingerprint(self, rule_id: str | None = None) -> str:
        """Stable identity: rule, file, line text and occurrence; not the line number."""
        key = "\0".join(
            [rule_id or self.raw["aggregated_rule_ids"], self.path, self.raw["line_content"],
             str(self.occurrence)]
        )
        return hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()


def display_path(file: str, cwd: str | None = None) -> str:
    """`file` relative to the current directory if it lies below it, else absolute."""
    cwd = cwd or os.getcwd()
    absolute = os.path.abspath(file)
    try:
        relative = os.path.relpath(absolute, cwd)
    except ValueError:
        return absolute
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        return absolute
    return relative.replace(os.sep, "/")


def inline_suppression(line: str, rule_ids: Iterable[str]) -> bool:
    """True when the line carries a `tarvex: ignore` that covers one of `rule_ids`."""
    for match in _IGNORE.finditer(line):
        listed = match.group(1)
        if listed is None:
            return True
        wanted = {part.strip() for part in listed.split(",") if part.strip()}
        if wanted & set(rule_ids):
            return True
    return False


def wrap(result: dict[str, Any]) -> list[Finding]:
    """The engine's findings with paths, occurrences and inline suppressions."""
    cwd = os.getcwd()
    paths: dict[str, str] = {}  # findings come file by file: resolve each file once
    ids: dict[str, list[str]] = {}
    seen: Counter[tuple[str, str, str]] = Counter()
    findings = []
    for raw in result["violations"]:
        file, joined, line = raw["file"], raw["aggregated_rule_ids"], raw["line_content"]
        path = paths.get(file)
        if path is None:
            path = paths[file] = display_path(file, cwd)
        rule_ids = ids.get(joined)
        if rule_ids is None:
            rule_ids = ids[joined] = split_ids(joined)
        key = (joined, path, line)
        seen[key] += 1
        finding = Finding(raw, path, seen[key], rule_ids=rule_ids)
        if "tarvex" in line and inline_suppression(line, rule_ids):
            finding.suppressed_by = "inline"
        findings.append(finding)
    return findings


class Baseline:
    """Fingerprints of accepted findings, with how many times each occurred."""

    VERSION = 1

    def __init__(self, counts: Counter[str] | None = None) -> None:
        self.counts: Counter[str] = counts or Counter()

    @classmethod
    def load(cls, path: str) -> "Baseline":
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
        if not isinstance(data, dict) or data.get("version") != cls.VERSION:
            raise ValueError(f"{path}: not a tarvex baseline (version {cls.VERSION})")
        fingerprints = data.get("fingerprints")
        if not isinstance(fingerprints, dict) or not all(
            isinstance(k, str) and isinstance(v, int) and v > 0 for k, v in fingerprints.items()
        ):
            raise ValueError(f"{path}: malformed fingerprints")
        return cls(Counter(fingerprints))

    @classmethod
    def of(cls, findings: Iterable[Finding]) -> "Baseline":
        return cls(Counter(f.fingerprint() for f in findings if not f.suppressed))

    def write(self, path: str) -> None:
        data = {"version": self.VERSION, "fingerprints": dict(sorted(self.counts.items()))}
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(json.dumps(data, indent=2, sort_keys=True) + "\n")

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
