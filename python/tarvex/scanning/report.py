"""Human-readable output of `tarvex scan`, and its JSON report."""

from __future__ import annotations

import json
import os
import sys
from collections import Counter
from typing import TYPE_CHECKING

from tarvex import _native
from tarvex.scanning import findings as found
from tarvex.catalogue import GATES
from tarvex.scanning.findings import as_dict
from tarvex.severity import Severity

if TYPE_CHECKING:
    from typing import IO, Any, Iterable

    from tarvex.scanning.findings import Baseline, Finding
    from tarvex.scanning import Options, ScanResult


class Style:
    """ANSI styles, only on a terminal and never when NO_COLOR is set."""

    def __init__(self, stream: IO[str]) -> None:
        self.enabled = stream.isatty() and "NO_COLOR" not in os.environ

    def _wrap(self, code: str, text: str) -> str:
        return f"\033[{code}m{text}\033[0m" if self.enabled else text

    def bold(self, text: str) -> str:
        return self._wrap("1", text)

    def red(self, text: str) -> str:
        return self._wrap("31", text)

    def dim(self, text: str) -> str:
        return self._wrap("2", text)


def plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def write_text(findings: Iterable[Finding], out: IO[str], show_suppressed: bool,
               redacted: bool = True) -> None:
    """Findings grouped by file: `path:line: severity kind (RULE-ID) title` and the line."""
    style = Style(out)
    current = None
    for finding in findings:
        if finding.suppressed and not show_suppressed:
            continue
        if finding.path != current:
            if current is not None:
                out.write("\n")
            out.write(style.bold(finding.path) + "\n")
            current = finding.path
        mark = f" [suppressed: {finding.suppressed_by}]" if finding.suppressed else ""
        snippet = finding.redacted if redacted else finding.content
        out.write(
            f"{finding.path}:{finding.line}: {style.red(finding.severity.label)} "
            f"{finding.kind} ({finding.rule_id}) {finding.gate.kind.title}{mark}\n"
            f"    {style.dim(snippet)}\n"
        )


def json_document(result: ScanResult, version: str, show_suppressed: bool,
                  redacted: bool) -> dict[str, Any]:
    """The JSON report: the same shape for any number of paths."""
    shown = [f for f in result.findings if show_suppressed or not f.suppressed]
    return {
        "tool": {"name": "tarvex", "version": version},
        "summary": summary(result),
        "findings": [as_dict(f, redacted) for f in shown],
    }


def renders_natively(fmt: str, diff_base: str | None, write_baseline: str | None) -> bool:
    """Whether the core renders the report (render_json_natively) rather
    than Python: JSON reports, except with --diff-base (its line filter runs
    on findings made in Python) and --write-baseline (no report)."""
    return fmt == "json" and not diff_base and not write_baseline


def _native_kinds(options: Options) -> list[tuple[str, str, str, str, str, str, int, bool]]:
    gates = sorted(GATES, key=lambda g: g.index) + list(options.custom.values())
    kinds = []
    for gate in gates:
        kind_id = gate.kind.kind_id
        severity = options.severity_of(kind_id)
        kinds.append((kind_id, gate.rule_id, gate.kind.title, gate.name, gate.reference,
                      severity.label, int(severity), options.enabled(kind_id)))
    return kinds


def render_json_natively(result: ScanResult, options: Options, version: str,
                         show_suppressed: bool, redacted: bool,
                         baseline: Baseline | None = None, fd: int | None = None) -> bytes | None:
    """The JSON report of a run(native=True) scan, rendered by the core: the
    same bytes (UTF-8) json_document and write_json give for the findings
    Python would make; written to the file descriptor `fd` when given (None
    is returned then; a failed write raises OSError). Fills in the result's
    counts and filtered findings."""
    assert result.native is not None
    data, reported, suppressed, filtered, by_kind = _native.render_json(
        files=[tuple(entry) for entry in result.native], kinds=_native_kinds(options),
        secret_kind=found._SECRET_INDEX, secret_filter=options.secret_filter, redact=redacted,
        show_suppressed=show_suppressed, compensated_sum=sys.version_info >= (3, 12),
        min_severity=int(options.min_severity),
        baseline=dict(baseline.counts) if baseline is not None else None, version=version,
        files_scanned=result.files_scanned, lines_scanned=result.lines_scanned,
        filtered=sorted(result.filtered.items()), skipped=sorted(result.skipped.items()),
        secret_check=found.secret_check, fd=-1 if fd is None else fd)
    kinds = _native_kinds(options)
    result.filtered = Counter(filtered)
    result.native_counts = (reported, suppressed,
                            [(Severity(rank), kinds[kind][0], count)
                             for rank, kind, count in by_kind])
    return data


def summary(result: ScanResult) -> dict[str, Any]:
    reported = result.reported
    return {
        "files_scanned": result.files_scanned,
        "lines_scanned": result.lines_scanned,
        "findings": len(reported),
        "suppressed": len(result.findings) - len(reported),
        "by_severity": dict(Counter(f.severity.label for f in reported)),
        "filtered": dict(sorted(result.filtered.items())),
        "skipped_files": dict(sorted(result.skipped.items())),
    }


def write_json(document: Any, out: IO[str]) -> None:
    # One-shot encoding takes the interpreter's C encoder.
    out.write(json.dumps(document, ensure_ascii=False))
    out.write("\n")


def write_summary(result: ScanResult, err: IO[str] | None = None) -> None:
    err = err or sys.stderr
    reported = result.reported_count()
    suppressed = result.suppressed_count()
    lines = [
        f"tarvex: scanned {plural(result.files_scanned, 'file')}, "
        f"{plural(result.lines_scanned, 'line')} in {result.seconds * 1000:.0f} ms: "
        f"{plural(reported, 'finding')}"
        + (f" ({suppressed} suppressed or baselined)" if suppressed else "")
    ]
    by_kind = result.reported_by_kind()
    for (severity, kind), count in sorted(by_kind.items(), key=lambda i: (-i[0][0], i[0][1])):
        lines.append(f"  {count:6d}  {severity.label:8s} {kind}")
    if result.filtered:
        parts = ", ".join(f"{count} {why}" for why, count in sorted(result.filtered.items()))
        lines.append(f"tarvex: left out {plural(sum(result.filtered.values()), 'finding')}: "
                     f"{parts}")
    if result.skipped:
        parts = ", ".join(f"{count} {why}" for why, count in sorted(result.skipped.items()))
        lines.append(f"tarvex: skipped {plural(sum(result.skipped.values()), 'file')}: {parts}")
    err.write("\n".join(lines) + "\n")
