"""``tarvex explain RULE-ID``: the statutory references of a rule ID, or what
the detection layer knows of one of its rules."""

from __future__ import annotations

import argparse
from typing import Any

from tarvex.cli.common import EXIT_OK, EXIT_UNUSABLE

COLUMNS = ["framework_id", "statute_title", "primary_article", "jurisdiction", "penalty_level"]


def add_parser(commands: Any) -> None:
    explain = commands.add_parser("explain", help="statutory references of a rule ID")
    explain.add_argument("rule_id", metavar="RULE-ID")
    explain.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from tarvex import _native
    from tarvex.catalogue import RULES

    mappings = [dict(zip(COLUMNS, row[1:])) for row in _native.STATUTORY_MAPPINGS
                if row[0] == args.rule_id]
    if mappings:
        rows = [[m[c] for c in COLUMNS] for m in mappings]
        widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(COLUMNS)]
        print(f"{args.rule_id}: statutory mappings")
        print("  ".join(c.ljust(w) for c, w in zip(COLUMNS, widths)).rstrip())
        print("  ".join("-" * w for w in widths))
        for row in rows:
            print("  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip())
        return EXIT_OK
    print(f"{args.rule_id}: the statutory mapping table has no entry for this rule ID.")
    rule = RULES.get(args.rule_id)
    if rule is not None:
        print(f"The scanner attaches these references to {args.rule_id}: "
              f"{', '.join(rule.references)}")
        for gate in rule.gates:
            print(f"  {gate.reference:12s} {gate.name}")
        return EXIT_OK
    if _explain_detection(args.rule_id):
        return EXIT_OK
    print(f"{args.rule_id} is not a rule ID the scanner or the detection layer emits either.")
    return EXIT_UNUSABLE


def _explain_detection(rule_id: str) -> bool:
    """Prints what the detection layer knows of `rule_id`; False when nothing."""
    from tarvex.detect import _field, _secret_catalogue, load_rules

    for rule in load_rules():
        if rule.rule_id == rule_id:
            print(f"{rule_id} is a detection rule: {rule.name}")
            print(f"  family:     {rule.family}")
            print(f"  severity:   {rule.severity.label}")
            if rule.languages:
                print(f"  languages:  {', '.join(rule.languages)}")
            print(f"  references: {', '.join(rule.references)}")
            if rule.description:
                print(f"  {rule.description}")
            print(f"  defined at: {rule.file}:{rule.line}")
            return True
    catalogue = _secret_catalogue()
    entry = catalogue.get(rule_id) if hasattr(catalogue, "get") else None
    if entry is None:
        return False
    print(f"{rule_id} is a detection rule: {_field(entry, 'name', rule_id)}")
    print(f"  family:     {_field(entry, 'family', 'secret')}")
    severity = _field(entry, "severity", None)
    if severity is not None:
        print(f"  severity:   {getattr(severity, 'label', severity)}")
    references = _field(entry, "references", ()) or ()
    if references:
        print(f"  references: {', '.join(references)}")
    return True
