"""The hub's dashboard: HTML and SVG made on the server, no script, nothing
fetched from elsewhere. Every value from the database is escaped."""

from __future__ import annotations

import html
import json
import urllib.parse
from typing import TYPE_CHECKING, Any

from tarvex.hub import queries

if TYPE_CHECKING:
    from tarvex.hub.storage import Store

_STYLE = """
body{font:14px system-ui,sans-serif;margin:1.5em;color:#1b1f24;max-width:1100px}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em}
table{border-collapse:collapse}td,th{padding:.25em .7em;border-bottom:1px solid #d0d7de;
text-align:left}.alert{color:#a40e26;font-weight:600}.ok{color:#1a7f37}
svg text{font:11px system-ui,sans-serif}.bar{fill:#0969da}.blocked{fill:#cf222e}
form label{margin-right:.8em}code{font-size:12px}
"""


def _e(value: Any) -> str:
    return html.escape("" if value is None else str(value), quote=True)


def _page(title: str, body: str) -> str:
    return (f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
            f"<title>{_e(title)}</title><style>{_STYLE}</style></head>"
            f"<body><h1>{_e(title)}</h1>{body}</body></html>")


def time_chart(buckets: list[dict[str, Any]]) -> str:
    """Decisions per time bucket: one bar per bucket, the blocked part red."""
    if not buckets:
        return '<p id="no-decisions">No decisions in this range.</p>'
    width, height, left, bottom = 760, 200, 40, 40
    step = (width - left) / len(buckets)
    top = max(b["total"] for b in buckets) or 1
    parts = [f'<svg id="over-time" role="img" width="{width}" height="{height + bottom}" '
             f'viewBox="0 0 {width} {height + bottom}" xmlns="http://www.w3.org/2000/svg">',
             f'<text x="0" y="12">{top}</text>', f'<text x="0" y="{height}">0</text>']
    for index, bucket in enumerate(buckets):
        x = left + index * step
        total_h = bucket["total"] / top * (height - 20)
        blocked_h = bucket["blocked"] / top * (height - 20)
        bar_w = max(step * 0.8, 1)
        parts.append(
            f'<rect class="bar" data-bucket="{_e(bucket["bucket"])}" '
            f'data-count="{bucket["total"]}" data-blocked="{bucket["blocked"]}" '
            f'x="{x:.1f}" y="{height - total_h:.1f}" width="{bar_w:.1f}" '
            f'height="{total_h:.1f}"><title>{_e(bucket["bucket"])}: {bucket["total"]} '
            f'decisions, {bucket["blocked"]} blocked</title></rect>')
        if blocked_h:
            parts.append(f'<rect class="blocked" x="{x:.1f}" y="{height - blocked_h:.1f}" '
                         f'width="{bar_w:.1f}" height="{blocked_h:.1f}"/>')
        if len(buckets) <= 16 or index % max(len(buckets) // 8, 1) == 0:
            parts.append(f'<text x="{x:.1f}" y="{height + 14}">'
                         f'{_e(bucket["bucket"][5:])}</text>')
    parts.append("</svg>")
    return "".join(parts)


def bar_list(element_id: str, rows: list[dict[str, Any]]) -> str:
    """Horizontal bars, one per key (a rule ID or a service)."""
    if not rows:
        return f'<p id="{element_id}-none">None.</p>'
    rows = rows[:20]
    top = max(r["total"] for r in rows) or 1
    height = 18 * len(rows)
    parts = [f'<svg id="{element_id}" width="760" height="{height}" '
             f'viewBox="0 0 760 {height}" xmlns="http://www.w3.org/2000/svg">']
    for index, row in enumerate(rows):
        y = index * 18
        w = row["total"] / top * 460
        parts.append(f'<text x="0" y="{y + 13}">{_e(row["key"])}</text>'
                     f'<rect class="bar" data-key="{_e(row["key"])}" '
                     f'data-count="{row["total"]}" x="240" y="{y + 2}" width="{w:.1f}" '
                     f'height="14"/><text x="{245 + w:.1f}" y="{y + 13}">{row["total"]}</text>')
    parts.append("</svg>")
    return "".join(parts)


def _filter_form(where: queries.Filter, bucket: str) -> str:
    def field(name: str, value: str | None) -> str:
        return (f'<label>{name} <input name="{name}" value="{_e(value or "")}" '
                'size="14"></label>')
    choices = "".join(f'<option{" selected" if b == bucket else ""}>{b}</option>'
                      for b in queries.BUCKETS)
    return ('<form method="get" action="/">' + field("service", where.service)
            + field("rule", where.rule) + field("verdict", where.verdict)
            + field("since", where.since) + field("until", where.until)
            + f'<label>bucket <select name="bucket">{choices}</select></label>'
            '<button type="submit">Show</button></form>')


def _status_table(services: list[dict[str, Any]]) -> str:
    rows = []
    for status in services:
        name = status["service"]
        link = (f'<a href="/blocks/{urllib.parse.quote(name)}/{status["head_seq"]}">'
                f'{status["head_seq"]}</a>' if status["head_seq"] else "0")
        alerts = "".join(
            f'<li class="alert" data-kind="{_e(a["kind"])}">{_e(a["time"][:19])} '
            f'{_e(a["kind"])}: {_e(a["detail"])}</li>' for a in status["alerts"][:5])
        state = ('<span class="alert">tamper alerts</span>' if status["alerts"]
                 else '<span class="ok">verified</span>')
        rows.append(f'<tr data-service="{_e(name)}"><td>{_e(name)}</td><td>{state}</td>'
                    f'<td>{link}</td><td><code>{_e(status["head_chain"][:16])}</code></td>'
                    f'<td>{_e((status["last_upload"] or "never")[:19])}</td>'
                    f'<td>{status["unsigned"]}</td><td><ul>{alerts}</ul></td></tr>')
    return ('<table id="chains"><tr><th>Service</th><th>Chain</th><th>Verified head</th>'
            '<th>Head hash</th><th>Last upload</th><th>Unsealed blocks</th><th>Alerts</th>'
            "</tr>" + "".join(rows) + "</table>")


def overview(store: Store, where: queries.Filter, bucket: str) -> str:
    over_time = queries.decision_counts(store, where, bucket)
    by_rule = queries.totals(store, where, "rule")
    by_service = queries.totals(store, where, "service")
    services = queries.chain_status(store)
    total = sum(b["total"] for b in over_time)
    blocked = sum(b["blocked"] for b in over_time)
    body = (_filter_form(where, bucket)
            + f'<p id="summary">{total} decisions, {blocked} blocked</p>'
            + "<h2>Decisions over time</h2>" + time_chart(over_time)
            + "<h2>By rule</h2>" + bar_list("by-rule", by_rule)
            + "<h2>By service</h2>" + bar_list("by-service", by_service)
            + "<h2>Chains</h2>" + _status_table(services))
    return _page("Tarvex hub", body)


def block_page(store: Store, service: str, seq: int) -> str | None:
    found = queries.block(store, service, seq)
    if found is None:
        return None
    item = found["block"]
    fields = "".join(
        f"<tr><th>{_e(k)}</th><td><code>"
        f"{_e(json.dumps(v, ensure_ascii=False) if isinstance(v, (dict, list)) else v)}"
        "</code></td></tr>" for k, v in item.items())
    checks = "".join(
        f'<tr><th>{_e(k)}</th><td class="{"ok" if v else "alert"}">'
        f'{"holds" if v else ("unknown" if v is None else "fails")}</td></tr>'
        for k, v in found["checks"].items())
    verdict = ('<p id="verification" class="ok">Verified</p>' if found["verified"]
               else '<p id="verification" class="alert">Not verified</p>')
    nav = (f'<p><a href="/">Overview</a> · '
           + (f'<a href="/blocks/{urllib.parse.quote(service)}/{seq - 1}">previous</a> · '
              if seq > 1 else "")
           + f'<a href="/blocks/{urllib.parse.quote(service)}/{seq + 1}">next</a></p>')
    signed = f"<p>Signed by: {_e(found['signed_by'] or 'nothing')}</p>"
    return _page(f"{service} block {seq}",
                 nav + verdict + signed + f'<table id="checks">{checks}</table>'
                 + f'<h2>Block</h2><table id="block">{fields}</table>')
