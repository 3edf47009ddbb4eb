"""Human-readable output of `tarvex scan`: the text report and the summary."""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import IO, Iterable

    from tarvex.scanning import ScanResult
    from tarvex.scanning.findings import Finding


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
