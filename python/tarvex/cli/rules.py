"""``tarvex rules DIR`` and ``tarvex rules check DIR``: the custom rule files
below a directory, loaded or checked."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, UsageError


def add_parser(commands: Any) -> None:
    rules = commands.add_parser(
        "rules", help="load the .tarvex rule files below DIR ('check DIR': list their problems)",
        usage="tarvex rules [-h] [check] DIR",
    )
    rules.add_argument("words", nargs="+", metavar="DIR",
                       help="the rule directory, or 'check' and the directory")
    rules.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if len(args.words) == 2 and args.words[0] == "check":
        return check(args.words[1])
    if len(args.words) != 1:
        raise UsageError("expected DIR or check DIR")
    directory = args.words[0]
    if not os.path.isdir(directory):
        raise UsageError(f"{directory}: not a directory")
    from tarvex import _native

    loaded = _native.rule_ids(directory)
    for rule_id in sorted(loaded):
        print(rule_id)
    print(f"tarvex: {len(loaded)} rules loaded from {directory}", file=sys.stderr)
    return EXIT_OK


def check(directory: str) -> int:
    from tarvex.rules import RuleSet
    from tarvex.scanning.report import plural

    try:
        rules = RuleSet(directory)
    except NotADirectoryError:
        raise UsageError(f"{directory}: not a directory") from None
    problems = rules.check()
    for problem in problems:
        print(problem)
    files = len(rules.files)
    if problems:
        print(f"tarvex: {plural(len(problems), 'problem')} in the rule files below "
              f"{directory}", file=sys.stderr)
        return EXIT_FINDINGS
    print(f"tarvex: {plural(len(rules.rules), 'rule')} in "
          f"{plural(files, 'file')}, no problems", file=sys.stderr)
    return EXIT_OK
