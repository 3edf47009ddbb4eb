"""``tarvex audit [FILE ...]``: one JSON verdict per payload."""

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
            if matches:
                verdict["is_compliant"] = False
        print(json.dumps({"input": shown, **verdict}, ensure_ascii=False), flush=True)
        if not verdict["is_compliant"] and status == EXIT_OK:
            status = EXIT_FINDINGS
    return status
