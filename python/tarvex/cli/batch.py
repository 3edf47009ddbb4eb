"""``tarvex batch audit INPUT --field PATH``: audit stored payloads (JSON
lines, CSV, Parquet) on every core (tarvex.batch)."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, EXIT_UNUSABLE, UsageError
from tarvex.cli.output import StdoutError

# 128 + SIGINT, as a shell reports a command that Ctrl-C ended.
EXIT_INTERRUPTED = 130

EXIT_STATUSES = """\
exit status:
  0  every row was audited and is compliant
  1  at least one row is non-compliant (whatever else the summary counts)
  2  unusable input or output: a missing or unreadable file, a bad field path, a
     field that no row has (a typo), an output that cannot be written; or no
     row is non-compliant but some rows could not be audited: not UTF-8
     (outcome "error"), no text at the field (outcome "null") or not readable
     as a row (skipped, reported with its line number). The summary on
     standard error counts each kind.
  130 interrupted (Ctrl-C); an --output file is left as it was
"""


def add_parser(commands: Any) -> None:
    group = commands.add_parser("batch", help="audit stored payloads in bulk")
    actions = group.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    audit = actions.add_parser(
        "audit", help="audit the text at --field of every row of INPUT",
        description="Audit one payload per row of a JSON-lines, CSV or Parquet file on every "
        "core; several values selected in one row are joined by newlines, and a number, "
        "boolean, list or object there is audited as its JSON text (null is left out). "
        "Verdicts go to --output (Parquet for *.parquet, else JSON lines) or standard output.",
        epilog=EXIT_STATUSES, formatter_class=argparse.RawDescriptionHelpFormatter)
    audit.add_argument("input", metavar="INPUT")
    audit.add_argument("--field", required=True, metavar="PATH",
                       help="JSON path of the text, for example messages[*].content")
    audit.add_argument("--format", choices=["jsonl", "csv", "parquet"],
                       help="input format (default: from the file name)")
    audit.add_argument("--output", metavar="FILE", help="write the verdicts to FILE")
    audit.add_argument("--output-format", choices=["jsonl", "parquet"])
    audit.add_argument("--threads", type=int, metavar="N", help="worker threads (default: all)")
    audit.add_argument("--summary-json", metavar="FILE", help="also write the summary as JSON")
    audit.add_argument("--quiet", action="store_true", help="no progress bar or summary")
    audit.set_defaults(run=run_audit)


def run_audit(args: argparse.Namespace) -> int:
    try:
        return _audit(args)
    except KeyboardInterrupt:
        print("tarvex batch audit: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def _audit(args: argparse.Namespace) -> int:
    from tarvex import batch

    bar = batch.ProgressBar(sys.stderr) if sys.stderr.isatty() and not args.quiet else None
    try:
        summary = batch.audit_file(
            args.input, args.field, output=args.output, input_format=args.format,
            output_format=args.output_format, threads=args.threads, progress=bar)
    except batch.BatchInputError as error:
        raise UsageError(str(error)) from error
    except OSError as error:
        if args.output is None and error.filename is None:
            # The verdicts' writes to standard output failed (a full disk, a
            # closed pipe): handled as every command's standard output is.
            raise StdoutError(error) from None
        where = f"{error.filename}: " if error.filename else ""
        raise UsageError(f"{where}{error.strerror or error}") from None
    finally:
        if bar is not None:
            bar.finish()
    for skipped in summary.skipped:
        print(f"tarvex batch audit: {args.input}:{skipped.line}: skipped: {skipped.reason}",
              file=sys.stderr)
    if args.summary_json:
        with open(args.summary_json, "w", encoding="utf-8") as handle:
            json.dump(summary.as_dict(), handle, indent=2)
    if not args.quiet:
        print(summary.render(), file=sys.stderr)
    elif summary.not_audited:
        print(f"tarvex batch audit: {summary.not_audited} rows not audited", file=sys.stderr)
    if summary.non_compliant:
        return EXIT_FINDINGS
    return EXIT_UNUSABLE if summary.not_audited else EXIT_OK
