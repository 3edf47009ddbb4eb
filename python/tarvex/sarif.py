"""SARIF 2.1.0 output of a detailed scan, in the form GitHub code scanning reads."""

from __future__ import annotations

import os
from typing import Any, Iterable
from urllib.parse import quote

from tarvex.catalogue import RULES
from tarvex.findings import Finding

SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
FINGERPRINT_KEY = "tarvexFindingHash/v1"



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


def _results(finding: Finding, rule_index: dict[str, int]) -> Iterable[dict[str, Any]]:
    raw = finding.raw
    for rule_id in finding.rule_ids:
        result: dict[str, Any] = {
            "ruleId": rule_id,
            "level": "error",
            "message": {
                "text": f"{raw['name']}: {rule_id} ({raw['statutory_references']}) "
                f"on line {raw['line']}"
            },
            "locations": [
                {
                    "physicalLocation": {
                        "artifactLocation": {"uri": artifact_uri(finding.path)},
                        "region": {"startLine": raw["line"]},
                    }
                }
            ],
            "partialFingerprints": {FINGERPRINT_KEY: finding.fingerprint(rule_id)},
        }
        if rule_id in rule_index:
            result["ruleIndex"] = rule_index[rule_id]
        if finding.suppressed:
            result["suppressions"] = [
                {"kind": "inSource" if finding.suppressed_by == "inline" else "external"}
            ]
        yield result


def build(findings: Iterable[Finding], engine_version: str) -> dict[str, Any]:
    """One run with every rule ID the scanner emits and one result per finding and rule ID."""
    rule_ids = list(RULES)
    rule_index = {rule_id: i for i, rule_id in enumerate(rule_ids)}
    return {
        "$schema": SCHEMA,
        "version": "2.1.0",
        "runs": [
            {
                "tool": {
                    "driver": {
                        "name": "Tarvex",
                        "version": engine_version,
                        "semanticVersion": engine_version,
                        "rules": [_rule_descriptor(r) for r in rule_ids],
                    }
                },
                "columnKind": "unicodeCodePoints",
                "results": [r for f in findings for r in _results(f, rule_index)],
            }
        ],
    }
