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
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable

from tarvex.catalogue import split_ids

_IGNORE = re.compile(r"tarvex:\s*ignore(?:\[([^\]]*)\])?")


@dataclass
class Finding:
    """One finding of the engine, with what the command adds to it."""

    raw: dict[str, Any]  # the engine's dictionary, unchanged
    path: str  # the file, relative to the current directory when under it
    occurrence: int  # 1 for the first line with this text in this file, then 2, ...
    suppressed_by: str | None = None  # "inline" or "baseline"
    rule_ids: list[str] = field(default_factory=list)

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
    seen: Counter[tuple[str, str, str]] = Counter()
    findings = []
    for raw in result["violations"]:
        path = display_path(raw["file"])
        key = (raw["aggregated_rule_ids"], path, raw["line_content"])
        seen[key] += 1
        finding = Finding(raw, path, seen[key], rule_ids=split_ids(raw["aggregated_rule_ids"]))
        if inline_suppression(raw["line_content"], finding.rule_ids):
            finding.suppressed_by = "inline"
        findings.append(finding)
    return findings


class Baseline:
    """Fingerprints of accepted findings, with how many times each occurred."""

    VERSION = 1

    def __init__(self, counts: Counter[str] | None = None) -> None:
        self.counts: Counter[str] = counts or Counter()

    @classmethod
    def load(cls, path: Path) -> "Baseline":
        data = json.loads(path.read_text(encoding="utf-8"))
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

    def write(self, path: Path) -> None:
        data = {"version": self.VERSION, "fingerprints": dict(sorted(self.counts.items()))}
        path.write_text(json.dumps(data, indent=2, sort_keys=True) + "\n", encoding="utf-8")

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
