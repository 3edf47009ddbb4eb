"""The scan's findings as the core makes them, once, for every report format.

The core (``tarvex._native.make_findings``) takes a :class:`Request`, the
files' matching lines with the run's tables, and makes the findings: the
filters, suppressions, redaction, fingerprints, changed-lines filter,
baseline and order are all its own. :class:`Findings` holds what it made:
the counts for the summary, the JSON report rendered from the records
natively, and the records as :class:`~tarvex.scanning.findings.Finding`
objects for the formats written here.
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

from tarvex import _native
from tarvex.catalogue import GATES
from tarvex.scanning import findings as found
from tarvex.severity import Severity

if TYPE_CHECKING:
    from typing import Any, Sequence

    from tarvex.catalogue import Gate
    from tarvex.scanning import Options

_PIECE = 1 << 16  # findings read from the core at a time

SECRET_INDEX = next(g.index for g in GATES if g.kind.kind_id == found.SECRET_KIND)


def kind_gates(options: Options) -> list[Gate]:
    """The kinds as the core numbers them: the built-in patterns by index,
    then the custom rules."""
    return sorted(GATES, key=lambda g: g.index) + list(options.custom.values())


def line_ranges(lines: set[int] | range) -> list[tuple[int, int]]:
    """Changed line numbers as ascending [first, last] ranges."""
    if isinstance(lines, range):
        return [(lines.start, lines.stop - 1)] if len(lines) else []
    ranges: list[tuple[int, int]] = []
    for line in sorted(lines):
        if ranges and ranges[-1][1] + 1 == line:
            ranges[-1] = (ranges[-1][0], line)
        else:
            ranges.append((line, line))
    return ranges


class Request:
    """What the core makes the findings from (see tarvex._native.make_findings)."""

    def __init__(self, files: list[tuple[str, bytes, Any, Any, Any]],
                 kinds: list[tuple[str, str, str, str, str, str, int, bool]], *,
                 secret_filter: bool = True, min_severity: int = 0,
                 baseline: dict[str, int] | None = None, unchanged_reason: str = "",
                 files_scanned: int = 0, lines_scanned: int = 0,
                 filtered: list[tuple[str, int]] | None = None,
                 skipped: list[tuple[str, int]] | None = None) -> None:
        self.files = files
        self.kinds = kinds
        self.secret_kind = SECRET_INDEX
        self.secret_filter = secret_filter
        # Python 3.12's sum() compensates; the placeholder filter's entropy
        # sums as the running interpreter would.
        self.compensated_sum = sys.version_info >= (3, 12)
        self.min_severity = min_severity
        self.baseline = baseline
        self.unchanged_reason = unchanged_reason
        self.files_scanned = files_scanned
        self.lines_scanned = lines_scanned
        self.filtered = filtered or []
        self.skipped = skipped or []

    @staticmethod
    def kinds_of(options: Options) -> list[tuple[str, str, str, str, str, str, int, bool]]:
        kinds = []
        for gate in kind_gates(options):
            kind_id = gate.kind.kind_id
            severity = options.severity_of(kind_id)
            kinds.append((kind_id, gate.rule_id, gate.kind.title, gate.name, gate.reference,
                          severity.label, int(severity), options.enabled(kind_id)))
        return kinds


class Findings:
    """The core's findings of one scan."""

    def __init__(self, request: Request, gates: Sequence[Gate],
                 paths: Sequence[tuple[str, str]], sources: Sequence[object]) -> None:
        self._handle = _native.make_findings(request)
        self._gates = gates
        self._paths = paths  # per file: (path as shown, repository path)
        self._sources = sources  # per file: where to read it again (columns), or None
        self._findings: list[found.Finding] | None = None
        self._fingerprints: dict[int, list[str]] = {}  # by the index of a piece's first
        reported, suppressed, filtered, by_kind = _native.findings_counts(self._handle)
        self.reported = reported
        self.suppressed = suppressed
        self.filtered: dict[str, int] = filtered
        self.by_kind = [(Severity(rank), gates[kind].kind.kind_id, count)
                        for rank, kind, count in by_kind]

    def json(self, version: str, redact: bool, show_suppressed: bool,
             fd: int | None = None) -> bytes | None:
        """The JSON report (UTF-8), or None once written to the file descriptor `fd`."""
        return _native.findings_json(self._handle, version, redact, show_suppressed,
                                     -1 if fd is None else fd)

    def records(self) -> list[found.Finding]:
        """Every finding, suppressed ones included, in report order."""
        if self._findings is None:
            gates, paths, sources = self._gates, self._paths, self._sources
            builtin = len(GATES)
            made: list[found.Finding] = []
            while True:  # a piece at a time: the tuples are short-lived
                piece = _native.findings_records(self._handle, len(made), len(made) + _PIECE)
                if not piece:
                    break
                for (file, kind, line, content, redacted, severity, suppressed, lead, column,
                     end_column) in piece:
                    path, repo_path = paths[file]
                    finding = found.Finding(gates[kind], path, repo_path, line, content,
                                            Severity(severity), self, len(made))
                    finding.redacted = redacted
                    finding.suppressed_by = suppressed
                    finding.lead = lead
                    finding.column = column
                    finding.end_column = end_column
                    if kind < builtin:
                        finding.source = sources[file]
                    made.append(finding)
            self._findings = made
        return self._findings

    def fingerprint(self, index: int) -> str:
        """The fingerprint of finding `index` (asked for a piece at a time)."""
        start = index - index % _PIECE
        piece = self._fingerprints.get(start)
        if piece is None:
            piece = self._fingerprints[start] = _native.findings_fingerprints(
                self._handle, start, start + _PIECE)
        return piece[index - start]
