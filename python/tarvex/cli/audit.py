"""``tarvex audit [FILE ...]``: one JSON verdict per payload.

With ``--rules`` the verdict also holds the custom rules' matches
(``custom_rule_matches``) and the combined decision (``decision``); the
engine's own keys stay exactly as it gives them."""

from __future__ import annotations

import argparse
import json
import sys
import warnings
from typing import Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, EXIT_UNUSABLE, custom_rules

STDIN_NAME = "<stdin>"


def add_parser(commands: Any) -> None:
    audit = commands.add_parser(
        "audit", help="audit agent payloads (files or standard input)",
        description="Audit each payload and print its verdict as one JSON object per line.",
    )
    audit.add_argument("files", nargs="*", metavar="FILE",
                       help="payload file; '-' or none reads standard input")
    audit.add_argument("--rules", metavar="DIR",
                       help="also apply the custom rules of the .tarvex files below DIR")
    audit.set_defaults(run=run)


def _read_input(name: str) -> tuple[str, bytes]:
    if name == "-":
        return STDIN_NAME, sys.stdin.buffer.read()
    with open(name, "rb") as handle:
        return name, handle.read()


def run(args: argparse.Namespace) -> int:
    from tarvex import _native

    rules = custom_rules(args.rules)
    status = EXIT_OK
    for name in args.files or ["-"]:
        try:
            shown, payload = _read_input(name)
        except OSError as error:
            print(f"tarvex audit: {name}: {error.strerror or error}", file=sys.stderr)
            status = EXIT_UNUSABLE
            continue
        try:
            verdict = _native.audit(payload)
        except ValueError as error:
            print(f"tarvex audit: {shown}: {error}", file=sys.stderr)
            status = EXIT_UNUSABLE
            continue
        if rules is not None:
            # A rule that cannot be evaluated counts as a match (tarvex.rules)
            # and is named on standard error.
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                matches = rules.audit(payload)
            for warning in caught:
                print(f"tarvex audit: {shown}: {warning.message}", file=sys.stderr)
            verdict["custom_rule_matches"] = [m.as_dict() for m in matches]
            verdict["decision"] = decision(verdict, matches)
            compliant = verdict["decision"]["compliant"]
        else:
            compliant = verdict["is_compliant"]
        print(json.dumps({"input": shown, **verdict}, ensure_ascii=False), flush=True)
        if not compliant and status == EXIT_OK:
            status = EXIT_FINDINGS
    return status


# The engine's risk levels, lowest first; a custom rule's severity counts as
# the level of the same name (info as LOW).
RISK_LEVELS = ("LOW", "MEDIUM", "HIGH", "CRITICAL")


def decision(verdict: dict[str, Any], matches: list[Any]) -> dict[str, Any]:
    """The combined decision of the engine and the custom rules, beside the
    engine's keys (which stay as the engine gave them): compliant, the higher
    risk level, and the rule IDs of both."""
    level = verdict["risk_level"]
    rank = RISK_LEVELS.index(level) if level in RISK_LEVELS else 0
    for match in matches:
        label = match.severity.label.upper()
        if label in RISK_LEVELS and RISK_LEVELS.index(label) > rank:
            rank = RISK_LEVELS.index(label)
            level = label
    rule_ids = list(verdict.get("matched_rule_ids", []))
    rule_ids += [m.rule_id for m in matches if m.rule_id not in rule_ids]
    return {"compliant": verdict["is_compliant"] and not matches, "risk_level": level,
            "rule_ids": rule_ids}
