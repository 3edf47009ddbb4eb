"""``tarvex explain RULE-ID``: the statutory references of a rule ID."""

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
    print(f"{args.rule_id} is not a rule ID the scanner emits either.")
    return EXIT_UNUSABLE
