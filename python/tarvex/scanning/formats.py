"""The report formats of `tarvex scan`, side by side behind one interface.

Every format reads the findings the core made once (``ScanResult.made``,
tarvex.scanning.records): a formatter takes a :class:`Context` and gives
the report, as text or as a writer that puts it straight into a file
descriptor (the JSON report, rendered from the records in the core, can be
large). What a format says on standard error (SARIF's left-out findings)
goes to ``context.notes``.
"""

from __future__ import annotations

import io
from typing import TYPE_CHECKING, Callable

if TYPE_CHECKING:
    from tarvex.scanning import Options, ScanResult
    from tarvex.scanning.findings import Finding

# A report: its text, or a writer (to a file descriptor, or to bytes with None).
Report = str | Callable[[int | None], bytes | None]


class Context:
    """What a formatter reads: the scan's result and findings, and how to show them."""

    def __init__(self, result: ScanResult, options: Options, version: str, redact: bool = True,
                 show_suppressed: bool = False) -> None:
        self.result = result
        self.options = options
        self.version = version
        self.redact = redact
        self.show_suppressed = show_suppressed
        self.notes: list[str] = []  # for standard error

    def shown(self) -> list[Finding]:
        """The findings the report lists, in report order."""
        return [f for f in self.result.findings if self.show_suppressed or not f.suppressed]


Formatter = Callable[[Context], Report]


def _json(context: Context) -> Report:
    made = context.result.made
    assert made is not None

    def write(fd: int | None) -> bytes | None:
        return made.json(context.version, context.redact, context.show_suppressed, fd)
    return write


def _text(context: Context) -> Report:
    from tarvex.scanning import report

    buffer = io.StringIO()
    report.write_text(context.shown(), buffer, context.show_suppressed, context.redact)
    return buffer.getvalue()


def _sarif(context: Context) -> Report:
    from tarvex import scanning
    from tarvex.scanning import sarif

    shown = context.shown()
    kept = sarif.select_within_limits(shown)
    scanning.fill_columns(kept)
    result = context.result
    text, dropped = sarif.render(kept if len(kept) < len(shown) else shown, context.version,
                                 result.root, context.options, context.redact,
                                 result.unevaluated)
    dropped += len(shown) - len(kept)
    if dropped:
        context.notes.append(f"SARIF keeps the most severe findings: {dropped} less severe "
                             f"left out (GitHub takes at most {sarif.MAX_RESULTS} results per "
                             "run)")
    return text + "\n"


def _ci(fmt: str) -> Formatter:
    def render(context: Context) -> Report:
        from tarvex.scanning import ci_reports

        return ci_reports.render(fmt, context.result, context.shown(), context.version,
                                 context.redact)
    return render


FORMATTERS: dict[str, Formatter] = {
    "text": _text,
    "json": _json,
    "sarif": _sarif,
    "junit": _ci("junit"),
    "gitlab": _ci("gitlab"),
    "html": _ci("html"),
}
