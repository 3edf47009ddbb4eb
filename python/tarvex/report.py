"""Human-readable output of `tarvex scan`."""

from __future__ import annotations

import os
import sys
from collections import Counter
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import IO, Iterable

    from tarvex.findings import Finding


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


def write_text(findings: Iterable[Finding], out: IO[str], show_suppressed: bool) -> None:
    """Findings grouped by file: `path:line: RULE-IDS name` and the trimmed line."""
    style = Style(out)
    current = None
    for finding in findings:
        if finding.suppressed and not show_suppressed:
            continue
        raw = finding.raw
        if finding.path != current:
            if current is not None:
                out.write("\n")
            out.write(style.bold(finding.path) + "\n")
            current = finding.path
        mark = f" [suppressed: {finding.suppressed_by}]" if finding.suppressed else ""
        out.write(
            f"{finding.path}:{raw['line']}: {style.red(raw['aggregated_rule_ids'])} "
            f"{raw['name']}{mark}\n    {style.dim(raw['line_content'])}\n"
        )


def write_summary(totals: dict[str, int], findings: list[Finding], seconds: float,
                  err: IO[str] | None = None) -> None:
    err = err or sys.stderr
    reported = [f for f in findings if not f.suppressed]
    by_gate = Counter(f.raw["name"] for f in reported)
    suppressed = len(findings) - len(reported)
    lines = [
        f"tarvex: scanned {totals['files']} files, {totals['lines']} lines in "
        f"{seconds * 1000:.0f} ms: {len(reported)} finding{'s' if len(reported) != 1 else ''}"
        + (f" ({suppressed} suppressed or baselined)" if suppressed else "")
    ]
    lines += [f"  {count:6d}  {name}" for name, count in by_gate.most_common()]
    err.write("\n".join(lines) + "\n")
