"""Reports of `tarvex scan` for other CI systems and for people.

- ``junit``: JUnit XML, one failing test case per finding (GitLab, Jenkins,
  Azure Pipelines and most CI servers show these as test results);
- ``gitlab``: GitLab's SAST report (``gl-sast-report.json``), schema 15;
- ``html``: one self-contained page (no script, no external resource)
  with findings by kind, severity and directory, a bar chart, and the table
  of findings.

Credential values are masked unless the caller asks otherwise.
"""

from __future__ import annotations

import datetime
import html
import json
import posixpath
import re
import uuid
import xml.etree.ElementTree as ET
from collections import Counter
from typing import TYPE_CHECKING

from tarvex.severity import Severity

if TYPE_CHECKING:
    from typing import Sequence

    from tarvex.scanning.findings import Finding
    from tarvex.scanning import ScanResult

GITLAB_SCHEMA_VERSION = "15.0.7"
_GITLAB_SEVERITY = {
    Severity.INFO: "Info",
    Severity.LOW: "Low",
    Severity.MEDIUM: "Medium",
    Severity.HIGH: "High",
    Severity.CRITICAL: "Critical",
}
# Characters XML 1.0 cannot carry at all.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _snippet(finding: Finding, redacted: bool) -> str:
    return finding.redacted if redacted else finding.content


def _xml_text(text: str) -> str:
    return _NOT_XML.sub("\ufffd", text)


def render(fmt: str, result: ScanResult, shown: Sequence[Finding], version: str,
           redacted: bool) -> str:
    if fmt == "junit":
        return junit(result, shown, redacted)
    if fmt == "gitlab":
        return gitlab(result, shown, version, redacted)
    if fmt == "html":
        return html_page(result, shown, version, redacted)
    raise ValueError(f"unknown format {fmt!r}")


def junit(result: ScanResult, shown: Sequence[Finding], redacted: bool) -> str:
    reported = [f for f in shown if not f.suppressed]
    suite = ET.Element("testsuite", {
        "name": "tarvex scan",
        "tests": str(max(len(shown), 1)),
        "failures": str(len(reported)),
        "errors": "0",
        "skipped": str(len(shown) - len(reported)),
        "time": f"{result.seconds:.3f}",
    })
    for finding in shown:
        case = ET.SubElement(suite, "testcase", {
            "classname": _xml_text(finding.path),
            "name": _xml_text(f"{finding.kind} at line {finding.line}"),
            "file": _xml_text(finding.path),
            "line": str(finding.line),
        })
        if finding.suppressed:
            ET.SubElement(case, "skipped", {"message": f"suppressed: {finding.suppressed_by}"})
            continue
        failure = ET.SubElement(case, "failure", {
            "type": finding.severity.label,
            "message": _xml_text(f"{finding.severity.label}: {finding.gate.kind.title} "
                                 f"({finding.rule_id})"),
        })
        failure.text = _xml_text(f"{finding.path}:{finding.line}: {_snippet(finding, redacted)}")
    if not shown:
        ET.SubElement(suite, "testcase", {"classname": "tarvex", "name": "no findings"})
    suites = ET.Element("testsuites", {"name": "tarvex"})
    suites.append(suite)
    return ET.tostring(suites, encoding="unicode", xml_declaration=True) + "\n"


def _gitlab_time(seconds: float) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S")


def gitlab(result: ScanResult, shown: Sequence[Finding], version: str, redacted: bool) -> str:
    import time

    now = time.time()
    tool = {"id": "tarvex", "name": "Tarvex", "version": version, "vendor": {"name": "Tarvex"}}
    vulnerabilities = []
    for finding in shown:
        if finding.suppressed:
            continue  # GitLab has no notion of a suppressed finding
        location: dict[str, object] = {"file": finding.repo_path, "start_line": finding.line,
                                       "end_line": finding.line}
        vulnerabilities.append({
            # A UUID derived from the fingerprint: stable across runs.
            "id": str(uuid.UUID(finding.fingerprint()[:32])),
            "name": finding.gate.kind.title,
            "description": f"{finding.gate.kind.title} ({finding.rule_id}, "
                           f"{finding.gate.reference}): {_snippet(finding, redacted)}",
            "severity": _GITLAB_SEVERITY[finding.severity],
            "identifiers": [
                {"type": "tarvex_kind", "name": finding.kind, "value": finding.kind},
                {"type": "tarvex_rule_id", "name": finding.rule_id, "value": finding.rule_id},
            ],
            "location": location,
        })
    document = {
        "version": GITLAB_SCHEMA_VERSION,
        "scan": {
            "analyzer": tool,
            "scanner": tool,
            "type": "sast",
            "start_time": _gitlab_time(now - result.seconds),
            "end_time": _gitlab_time(now),
            "status": "success",
        },
        "vulnerabilities": vulnerabilities,
    }
    return json.dumps(document, ensure_ascii=False, indent=1) + "\n"


_COLOURS = {
    Severity.CRITICAL: "#7b1fa2",
    Severity.HIGH: "#c62828",
    Severity.MEDIUM: "#ef6c00",
    Severity.LOW: "#1565c0",
    Severity.INFO: "#546e7a",
}

_STYLE = """
body{font:14px/1.45 system-ui,sans-serif;margin:2em;color:#222}
h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em}
table{border-collapse:collapse;margin:.5em 0}
td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left;vertical-align:top}
th{background:#f3f3f3}td.n{text-align:right}
code{font:12px ui-monospace,monospace;white-space:pre-wrap;word-break:break-all}
.sev{color:#fff;border-radius:3px;padding:0 .4em;font-size:12px}
.summary span{margin-right:1.5em}
"""


def _bar_chart(counts: list[tuple[str, int, str]]) -> str:
    """An inline SVG bar chart: one labelled bar per (label, count, colour)."""
    if not counts:
        return "<p>No findings.</p>"
    top = max(c for _, c, _ in counts) or 1
    row, width, label_width = 24, 360, 230
    parts = [f'<svg id="chart" role="img" aria-label="findings by kind" '
             f'width="{label_width + width + 60}" height="{row * len(counts) + 8}" '
             f'xmlns="http://www.w3.org/2000/svg">']
    for i, (label, count, colour) in enumerate(counts):
        y = i * row + 4
        bar = max(2, round(width * count / top))
        parts.append(
            f'<text x="{label_width - 6}" y="{y + 15}" text-anchor="end" font-size="12">'
            f'{html.escape(label)}</text>'
            f'<rect class="bar" data-label="{html.escape(label)}" data-count="{count}" '
            f'x="{label_width}" y="{y}" width="{bar}" height="{row - 6}" fill="{colour}"/>'
            f'<text x="{label_width + bar + 6}" y="{y + 15}" font-size="12">{count}</text>'
        )
    parts.append("</svg>")
    return "".join(parts)


def _table(headers: Sequence[str], rows: Sequence[Sequence[str]], table_id: str) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(rows_cell for rows_cell in row) + "</tr>" for row in rows)
    return f'<table id="{table_id}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def html_page(result: ScanResult, shown: Sequence[Finding], version: str,
              redacted: bool) -> str:
    reported = [f for f in shown if not f.suppressed]
    by_kind = Counter((f.kind, f.severity) for f in reported)
    by_severity = Counter(f.severity for f in reported)
    by_directory = Counter(posixpath.dirname(f.path) or "." for f in reported)
    esc = html.escape

    def badge(severity: Severity) -> str:
        return (f'<span class="sev" style="background:{_COLOURS[severity]}">'
                f"{severity.label}</span>")

    kinds_sorted = sorted(by_kind.items(), key=lambda i: (-int(i[0][1]), -i[1], i[0][0]))
    chart = _bar_chart([(kind, count, _COLOURS[severity])
                        for (kind, severity), count in kinds_sorted])
    kind_rows = [[f"<td>{esc(kind)}</td>", f"<td>{badge(severity)}</td>",
                  f'<td class="n">{count}</td>'] for (kind, severity), count in kinds_sorted]
    severity_rows = [[f"<td>{badge(s)}</td>", f'<td class="n">{by_severity[s]}</td>']
                     for s in sorted(by_severity, reverse=True)]
    directory_rows = [[f"<td>{esc(d)}</td>", f'<td class="n">{c}</td>']
                      for d, c in sorted(by_directory.items(), key=lambda i: (-i[1], i[0]))]
    finding_rows = [
        [f"<td>{badge(f.severity)}</td>", f"<td>{esc(f.kind)}<br><small>{esc(f.rule_id)}"
         f"</small></td>", f"<td>{esc(f.path)}:{f.line}</td>",
         f"<td><code>{esc(_snippet(f, redacted))}</code></td>",
         f"<td>{esc(f.suppressed_by or '')}</td>"]
        for f in shown
    ]
    summary = (
        f'<p class="summary"><span id="total">{len(reported)} findings</span>'
        f"<span>{result.files_scanned} files, {result.lines_scanned} lines scanned</span>"
        f"<span>{len(shown) - len(reported)} suppressed shown</span></p>"
    )
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Tarvex scan report</title>"
        f"<style>{_STYLE}</style></head><body>"
        f"<h1>Tarvex scan report</h1><p>tarvex {esc(version)}</p>{summary}"
        f"<h2>Findings by kind</h2>{chart}"
        + _table(["Kind", "Severity", "Findings"], kind_rows, "by-kind")
        + "<h2>By severity</h2>" + _table(["Severity", "Findings"], severity_rows, "by-severity")
        + "<h2>By directory</h2>" + _table(["Directory", "Findings"], directory_rows,
                                           "by-directory")
        + "<h2>Findings</h2>" + _table(["Severity", "Kind", "Location", "Code", "Suppressed"],
                                       finding_rows, "findings")
        + "</body></html>\n"
    )
