"""The ordered severity scale shared by every report of the ``tarvex`` package.

Built-in finding kinds carry a severity from this scale (``tarvex.catalogue``);
custom rule files write theirs as free text, which :func:`parse` maps onto it.
Thresholds (``--min-severity``), SARIF levels and GitHub's
``security-severity`` scores all derive from here.
"""

from __future__ import annotations

import enum


class Severity(enum.IntEnum):
    """Ordered: ``Severity.HIGH > Severity.MEDIUM``."""

    INFO = 0
    LOW = 1
    MEDIUM = 2
    HIGH = 3
    CRITICAL = 4

    @property
    def label(self) -> str:
        """The lower-case word used in reports and configuration: ``"high"``."""
        return self.name.lower()

    @property
    def sarif_level(self) -> str:
        """SARIF ``level``: critical and high are errors, medium a warning, the rest notes."""
        return _SARIF_LEVELS[self]

    @property
    def security_severity(self) -> str:
        """GitHub code scanning's ``security-severity`` score (a decimal string, 0.0 to 10.0).

        GitHub ranks 9.0 and above as critical, 7.0 as high, 4.0 as medium,
        0.1 as low; ``info`` scores 0.0 and is shown as none.
        """
        return _SECURITY_SEVERITY[self]

    def __str__(self) -> str:
        return self.label


_SARIF_LEVELS = {
    Severity.INFO: "note",
    Severity.LOW: "note",
    Severity.MEDIUM: "warning",
    Severity.HIGH: "error",
    Severity.CRITICAL: "error",
}

_SECURITY_SEVERITY = {
    Severity.INFO: "0.0",
    Severity.LOW: "3.0",
    Severity.MEDIUM: "5.5",
    Severity.HIGH: "8.0",
    Severity.CRITICAL: "9.5",
}

# The words a rule file may use, in any case, with surrounding blanks ignored.
_WORDS = {
    "info": Severity.INFO,
    "informational": Severity.INFO,
    "information": Severity.INFO,
    "none": Severity.INFO,
    "note": Severity.LOW,
    "low": Severity.LOW,
    "minor": Severity.LOW,
    "medium": Severity.MEDIUM,
    "moderate": Severity.MEDIUM,
    "warning": Severity.MEDIUM,
    "warn": Severity.MEDIUM,
    "high": Severity.HIGH,
    "major": Severity.HIGH,
    "error": Severity.HIGH,
    "critical": Severity.CRITICAL,
    "blocker": Severity.CRITICAL,
}

# What an unknown or missing word counts as.
DEFAULT = Severity.MEDIUM


def parse(text: str | None) -> tuple[Severity, bool]:
    """The scale's value for a free-text severity, and whether the word was known.

    Unknown words (and ``None``) give ``(Severity.MEDIUM, False)``; callers that
    check rule files report them.
    """
    if text is None:
        return DEFAULT, False
    found = _WORDS.get(text.strip().lower())
    return (found, True) if found is not None else (DEFAULT, False)


def from_label(label: str) -> Severity:
    """The scale's value for one of its own labels (``"high"``), for options and
    configuration files; ValueError names the accepted labels otherwise."""
    try:
        return Severity[label.strip().upper()]
    except KeyError:
        choices = ", ".join(s.label for s in Severity)
        raise ValueError(f"unknown severity {label!r} (expected one of: {choices})") from None
