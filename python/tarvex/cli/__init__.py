"""The ``tarvex`` command.

    tarvex audit [FILE ...]        audit agent payloads (JSON verdict per input)
    tarvex scan PATH ...           scan source trees (text, JSON or SARIF report)
    tarvex rules DIR               load the .tarvex rule files below DIR
    tarvex rules check DIR         every problem of those rule files (exit 1 if any)
    tarvex explain RULE-ID         statutory references of a rule ID
    tarvex keygen [--out DIR]      new Ed25519 identity; the private key goes to a 0600 file
    tarvex journal status          pending records of the offline journal
    tarvex journal mark-synced --yes
    tarvex trail verify KEY [--head FILE] [--dir DIR]   check the signed audit trail
    tarvex trail head KEY [--dir DIR]                   print its signed head
    tarvex batch audit INPUT --field PATH   audit stored payloads (JSON lines, CSV, Parquet)
    tarvex mcp-guard [OPTIONS] -- SERVER COMMAND...  an MCP stdio server behind the guard
    tarvex hub serve|add-service|push|query the governance hub: uploads, queries, dashboard

Exit status: 0 success (no findings), 1 findings or non-compliant payloads,
2 usage errors, unusable input (a missing path, an unreadable file) and a
standard output that cannot be written (one line on standard error). When
the reader of a pipe closes it (``tarvex scan . | head``) the command stops
quietly with 141, the status a shell gives a command that SIGPIPE ended, so
that neither 0 nor 1 claims a result nobody read. Ctrl-C ends `scan` and
`batch audit` with one line on standard error and 130.

Each command is a module of this package (``tarvex.cli.scan``, ...) with an
``add_parser`` that declares its arguments and the function that runs it;
this module builds the parser from them and dispatches.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

from tarvex.cli import audit, batch, explain, hub, journal, keygen, mcp_guard, rules, scan, trail
from tarvex.cli.common import EXIT_UNUSABLE, UsageError, version
from tarvex.cli.output import GuardedStdout, StdoutError, discard_stdout

if TYPE_CHECKING:
    from typing import Sequence

# A pipe's reader went away: 128 + SIGPIPE, as a shell reports `cat` there.
EXIT_READER_LEFT = 141

# In the order `tarvex --help` lists them.
COMMANDS = (audit, scan, rules, explain, keygen, journal, trail, batch, mcp_guard, hub)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarvex",
        description="Tarvex governance engine for AI agent payloads and code.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for command in COMMANDS:
        command.add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    stdout = sys.stdout
    sys.stdout = GuardedStdout(stdout)  # type: ignore[assignment]
    try:
        status = args.run(args)
        sys.stdout.flush()
        return status
    except UsageError as error:
        print(f"tarvex {args.command}: {error}", file=sys.stderr)
        return EXIT_UNUSABLE
    except ImportError as error:
        # An optional dependency that is not installed (pyarrow for Parquet):
        # the environment cannot do what was asked.
        print(f"tarvex {args.command}: {error}", file=sys.stderr)
        return EXIT_UNUSABLE
    except StdoutError as error:
        discard_stdout()
        if error.reader_left:
            return EXIT_READER_LEFT
        cause = error.cause
        print(f"tarvex {args.command}: cannot write standard output: "
              f"{cause.strerror or cause}", file=sys.stderr)
        return EXIT_UNUSABLE
    finally:
        sys.stdout = stdout
