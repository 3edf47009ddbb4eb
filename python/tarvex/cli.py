"""The ``tarvex`` command.

``tarvex audit [FILE ...]`` audits each file (``-`` or no file: standard input)
and prints one JSON object per input: its name followed by the engine's
verdict. Exit status: 0 when every input is compliant, 1 when any is not, 2
when any input cannot be audited (unreadable, or not UTF-8); 2 wins over 1.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Sequence

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_UNUSABLE = 2

STDIN_NAME = "<stdin>"


def _read_input(name: str) -> tuple[str, bytes]:
    if name == "-":
        return STDIN_NAME, sys.stdin.buffer.read()
    with open(name, "rb") as handle:
        return name, handle.read()


def _audit(args: argparse.Namespace) -> int:
    from tarvex_core_rs import TarvexEngine

    engine = TarvexEngine()
    status = EXIT_OK
    for name in args.files or ["-"]:
        try:
            shown, payload = _read_input(name)
        except OSError as error:
            print(f"tarvex audit: {name}: {error.strerror or error}", file=sys.stderr)
            status = EXIT_UNUSABLE
            continue
        try:
            verdict = engine.audit_payload(payload)
        except ValueError as error:
            print(f"tarvex audit: {shown}: {error}", file=sys.stderr)
            status = EXIT_UNUSABLE
            continue
        print(json.dumps({"input": shown, **verdict}, ensure_ascii=False), flush=True)
        if not verdict["is_compliant"] and status == EXIT_OK:
            status = EXIT_FINDINGS
    return status


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarvex",
        description="Tarvex governance engine for AI agent payloads and code.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    audit = commands.add_parser(
        "audit",
        help="audit agent payloads (files or standard input)",
        description="Audit each payload and print its verdict as one JSON object per line.",
    )
    audit.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="payload file; '-' or none reads standard input",
    )
    audit.set_defaults(run=_audit)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader went away (for example `| head`): stop quietly.
        sys.stderr.close()
        return EXIT_OK
