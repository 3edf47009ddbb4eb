"""SARIF 2.1.0 output of a detailed scan, in the form GitHub code scanning reads.

Reports can hold hundreds of thousands of results, so the results are
rendered from per-rule and per-file pieces that are JSON-encoded once, not
built as dictionaries and encoded one by one.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING
from urllib.parse import quote

from tarvex.catalogue import RULES

if TYPE_CHECKING:
    from typing import Any, Iterable

    from tarvex.findings import Finding

SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
FINGERPRINT_KEY = "tarvexFindingHash/v1"
_RESULTS_SLOT = "\0results\0"

_RESULT = (
    '{"ruleId":%s,"ruleIndex":%d,"level":"error","message":{"text":%s},'
    '"locations":[{"physicalLocation":{"artifactLocation":{"uri":%s},'
    '"region":{"startLine":%d}}}],'
    '"partialFingerprints":{"' + FINGERPRINT_KEY + '":"%s"}%s}'
)
# A custom rule's result: its severity's level and the match's columns.
_CUSTOM_RESULT = (
    '{"ruleId":%s,"ruleIndex":%d,"level":"%s","message":{"text":%s},'
    '"locations":[{"physicalLocation":{"artifactLocation":{"uri":%s},'
    '"region":{"startLine":%d,"startColumn":%d,"endColumn":%d}}}],'
    '"partialFingerprints":{"' + FINGERPRINT_KEY + '":"%s"}%s}'
)
_SUPPRESSIONS = {
    None: "",
    "inline": ',"suppressions":[{"kind":"inSource"}]',
    "baseline": ',"suppressions":[{"kind":"external"}]',
}


def artifact_uri(path: str) -> str:
    """A relative reference for paths under the current directory, else a file:// URI.

    RFC 3986: unreserved characters and "/" stay as they are, every other
    character is percent-encoded from its UTF-8 bytes.
    """
    encoded = quote(path, safe="/")
    return "file://" + encoded if os.path.isabs(path) else encoded


def _rule_descriptor(rule_id: str) -> dict[str, Any]:
    rule = RULES[rule_id]
    return {
        "id": rule.rule_id,
        "name": rule.name,
        "shortDescription": {"text": rule.short_description},
        "fullDescription": {"text": rule.full_description},
        "help": {"text": rule.help_text},
        "defaultConfiguration": {"level": "error"},
        "properties": {"tags": list(rule.references), "precision": "medium",
                       "problem.severity": "error"},
    }


def _custom_descriptor(rule: Any) -> dict[str, Any]:
    """A custom rule (tarvex.rules.Rule) as a SARIF rule entry."""
    level = rule.severity.sarif_level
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
                       "security-severity": rule.severity.security_severity},
    }


def _encode(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


def _render_results(findings: Iterable[Finding], rule_index: dict[str, int],
                    levels: dict[str, str]) -> str:
    uris: dict[str, str] = {}
    rule_ids: dict[str, str] = {}
    messages: dict[tuple[str, str, str], str] = {}
    parts = []
    for finding in findings:
        raw = finding.raw
        uri = uris.get(finding.path)
        if uri is None:
            uri = uris[finding.path] = _encode(artifact_uri(finding.path))
        suppression = _SUPPRESSIONS[finding.suppressed_by]
        for rule_id in finding.rule_ids:
            key = (rule_id, raw["name"], raw["statutory_references"])
            message = messages.get(key)
            if message is None:
                references = raw["statutory_references"]
                message = messages[key] = _encode(
                    f"{raw['name']}: {rule_id}" + (f" ({references})" if references else "")
                )
            encoded_id = rule_ids.get(rule_id)
            if encoded_id is None:
                encoded_id = rule_ids[rule_id] = _encode(rule_id)
            if "column" in raw:  # a custom rule's finding
                parts.append(
                    _CUSTOM_RESULT % (encoded_id, rule_index[rule_id], levels[rule_id], message,
                                      uri, raw["line"], raw["column"], raw["end_column"],
                                      finding.fingerprint(rule_id), suppression)
                )
                continue
            parts.append(
                _RESULT % (encoded_id, rule_index[rule_id], message, uri, raw["line"],
                           finding.fingerprint(rule_id), suppression)
            )
    return "[" + ",".join(parts) + "]"


def render(findings: Iterable[Finding], engine_version: str,
           custom_rules: Iterable[Any] = ()) -> str:
    """The report: one run with every rule ID the scanner emits (and each
    custom rule of tarvex.rules) and one result per finding and rule ID."""
    rule_ids = list(RULES)
    descriptors = [_rule_descriptor(r) for r in rule_ids]
    levels: dict[str, str] = {}
    for rule in custom_rules:
        if rule.rule_id in levels or rule.rule_id in RULES:
            continue
        rule_ids.append(rule.rule_id)
        descriptors.append(_custom_descriptor(rule))
        levels[rule.rule_id] = rule.severity.sarif_level
    document = {
        "$schema": SCHEMA,
        "version": "2.1.0",
        "runs": [
            {
                "tool": {
                    "driver": {
                        "name": "Tarvex",
                        "version": engine_version,
                        "semanticVersion": engine_version,
                        "rules": descriptors,
                    }
                },
                "columnKind": "unicodeCodePoints",
                "results": _RESULTS_SLOT,
            }
        ],
    }
    frame = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
    results = _render_results(findings, {rule_id: i for i, rule_id in enumerate(rule_ids)},
                              levels)
    return frame.replace(_encode(_RESULTS_SLOT), results, 1)
