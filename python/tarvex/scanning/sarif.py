"""SARIF 2.1.0 output of `tarvex scan`, in the form GitHub code scanning reads.

- one rule per finding kind (``ruleId`` is the kind ID), with the kind's
  severity as ``level`` and GitHub's ``security-severity``;
- locations relative to the repository root through ``originalUriBaseIds``
  (``%SRCROOT%``), raw path bytes percent-encoded; a file outside the root
  gets an absolute ``file://`` URI;
- columns of the match and a redacted snippet;
- GitHub's limits: at most :data:`MAX_RESULTS` results per run and
  :data:`MAX_GZIP_BYTES` gzipped per file. Beyond them the most severe
  findings are kept, and the run's properties and the caller say so.

Reports can hold many results, so results are rendered from pieces that are
JSON-encoded once, not built as dictionaries and encoded one by one.
"""

from __future__ import annotations

import gzip
import json
import os
from typing import TYPE_CHECKING
from urllib.parse import quote

from tarvex.catalogue import GATES, KINDS

if TYPE_CHECKING:
    from typing import Any, Sequence

    from tarvex.scanning.findings import Finding
    from tarvex.scanning import Options
    from tarvex.severity import Severity

SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
FINGERPRINT_KEY = "tarvexFindingHash/v2"
ROOT_ID = "%SRCROOT%"
MAX_RESULTS = 25_000
MAX_GZIP_BYTES = 10 * 1000 * 1000
_RESULTS_SLOT = "\0results\0"

_SUPPRESSIONS = {
    None: "",
    "inline": ',"suppressions":[{"kind":"inSource"}]',
    "baseline": ',"suppressions":[{"kind":"external"}]',
}


def _encode(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


def uri_of(repo_path: str) -> tuple[str, bool]:
    """(URI reference, relative to the root?) for a repository-relative path.

    RFC 3986: unreserved bytes and "/" stay, every other byte of the path (its
    raw bytes, whatever their encoding) is percent-encoded.
    """
    raw = repo_path.encode("utf-8", "surrogateescape")
    if raw.startswith(b"../") or raw == b"..":
        return "file://" + quote(os.path.normpath(raw), safe="/"), False
    return quote(raw, safe="/"), True


def root_uri(root: str) -> str:
    raw = os.fsencode(os.path.abspath(root))
    return "file://" + quote(raw.rstrip(b"/") + b"/", safe="/")


def _custom_descriptor(rule: Any, severity: Severity) -> dict[str, Any]:
    """A custom rule (tarvex.rules.Rule) as a SARIF rule entry."""
    level = severity.sarif_level
    description = rule.description or rule.name
    where = f"Defined in {rule.file}, line {rule.line}."
    return {
        "id": rule.rule_id,
        "name": rule.name,
        "shortDescription": {"text": rule.name},
        "fullDescription": {"text": description},
        "help": {"text": f"{description} {where} Mark a reviewed line with a "
                         f"'tarvex: ignore[{rule.rule_id}]' comment."},
        "defaultConfiguration": {"level": level},
        "properties": {"tags": ["custom"] + ([rule.category] if rule.category else []),
                       "precision": "high", "problem.severity": level,
                       "security-severity": severity.security_severity},
    }


def _rule_descriptor(kind_id: str, options: Options | None) -> dict[str, Any]:
    if kind_id not in KINDS and options is not None and options.rules is not None:
        rule = {r.rule_id: r for r in options.rules.rules}[kind_id]
        return _custom_descriptor(rule, options.severity_of(kind_id))
    kind = KINDS[kind_id]
    gates = [g for g in GATES if g.kind.kind_id == kind_id]
    severity = options.severity_of(kind_id) if options is not None else kind.severity
    references = list(dict.fromkeys(g.reference for g in gates))
    rule_ids = list(dict.fromkeys(g.rule_id for g in gates))
    return {
        "id": kind_id,
        "name": "".join(part.capitalize() for part in kind_id.split("-")),
        "shortDescription": {"text": kind.title},
        "fullDescription": {"text": f"{kind.title} ({', '.join(rule_ids)}; "
                                    f"{', '.join(references)})."},
        "help": {"text": f"{kind.title}. Rule {', '.join(rule_ids)}; references: "
                         f"{', '.join(references)}. Mark a reviewed line with a "
                         f"'tarvex: ignore[{kind_id}]' comment."},
        "defaultConfiguration": {"level": severity.sarif_level},
        "properties": {"tags": ["security", *rule_ids, *references], "precision": "medium",
                       "security-severity": severity.security_severity,
                       "problem.severity": severity.sarif_level},
    }


def _region(finding: Finding, redacted: bool) -> str:
    parts = [f'"startLine":{finding.line}']
    if finding.column is not None and finding.end_column is not None:
        parts.append(f'"startColumn":{finding.column},"endColumn":{finding.end_column}')
    snippet = finding.redacted if redacted else finding.content
    parts.append('"snippet":{"text":' + _encode(snippet) + "}")
    return "{" + ",".join(parts) + "}"


def _render_results(findings: Sequence[Finding], rule_index: dict[str, int],
                    redacted: bool) -> str:
    uris: dict[str, str] = {}
    parts = []
    for finding in findings:
        location = uris.get(finding.repo_path)
        if location is None:
            uri, relative = uri_of(finding.repo_path)
            location = '{"uri":' + _encode(uri) + (
                ',"uriBaseId":"' + ROOT_ID + '"}' if relative else "}")
            uris[finding.repo_path] = location
        message = _encode(f"{finding.gate.kind.title}: {finding.rule_id} "
                          f"({finding.gate.reference})")
        parts.append(
            '{"ruleId":' + _encode(finding.kind) + ',"ruleIndex":%d' % rule_index[finding.kind]
            + ',"level":"' + finding.severity.sarif_level + '","message":{"text":' + message
            + '},"locations":[{"physicalLocation":{"artifactLocation":' + location
            + ',"region":' + _region(finding, redacted) + "}}],"
            + '"partialFingerprints":{"' + FINGERPRINT_KEY + '":"' + finding.fingerprint()
            + '"},"properties":{"rule_id":' + _encode(finding.rule_id)
            + ',"severity":"' + finding.severity.label + '"}'
            + _SUPPRESSIONS[finding.suppressed_by] + "}"
        )
    return "[" + ",".join(parts) + "]"


def select_within_limits(findings: Sequence[Finding]) -> list[Finding]:
    """The most severe MAX_RESULTS findings, in report order."""
    if len(findings) <= MAX_RESULTS:
        return list(findings)
    order = sorted(range(len(findings)), key=lambda i: -int(findings[i].severity))
    keep = sorted(order[:MAX_RESULTS])
    return [findings[i] for i in keep]


def render(findings: Sequence[Finding], version: str, root: str, options: Options | None = None,
           redacted: bool = True, unevaluated: Sequence[dict[str, Any]] = ()
           ) -> tuple[str, int]:
    """The report, and how many findings were left out for GitHub's limits.
    `unevaluated` (custom rules that could not be evaluated on a line: rule_id,
    path, line, reason) goes in the run's properties."""
    kept = select_within_limits(findings)
    kind_ids = list(KINDS) + (list(options.custom) if options is not None else [])
    rule_index = {kind_id: i for i, kind_id in enumerate(kind_ids)}
    while True:
        dropped = len(findings) - len(kept)
        properties: dict[str, Any] = {}
        if dropped:
            properties = {"truncated": True, "omittedResults": dropped,
                          "note": f"{dropped} less severe findings left out: a run holds at "
                                  f"most {MAX_RESULTS} results and {MAX_GZIP_BYTES} bytes "
                                  "gzipped"}
        if unevaluated:
            properties["unevaluatedRules"] = list(unevaluated)
        run: dict[str, Any] = {
            "tool": {"driver": {"name": "Tarvex", "version": version,
                                "semanticVersion": version,
                                "informationUri": "https://pypi.org/project/tarvex/",
                                "rules": [_rule_descriptor(k, options) for k in kind_ids]}},
            "originalUriBaseIds": {ROOT_ID: {"uri": root_uri(root)}},
            "columnKind": "unicodeCodePoints",
            "results": _RESULTS_SLOT,
        }
        if properties:
            run["properties"] = properties
        document = {"$schema": SCHEMA, "version": "2.1.0", "runs": [run]}
        frame = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
        text = frame.replace(_encode(_RESULTS_SLOT),
                             _render_results(kept, rule_index, redacted), 1)
        if len(text) < MAX_GZIP_BYTES or len(gzip.compress(text.encode(), 6)) <= MAX_GZIP_BYTES:
            return text, dropped
        # Too big even compressed: keep a smaller share of the most severe.
        kept = select_within_limits_count(findings, len(kept) * 3 // 4)


def select_within_limits_count(findings: Sequence[Finding], count: int) -> list[Finding]:
    order = sorted(range(len(findings)), key=lambda i: -int(findings[i].severity))
    return [findings[i] for i in sorted(order[:count])]
