"""``tarvex batch audit INPUT --field PATH``: audit stored payloads (JSON
lines, CSV, Parquet) on every core (tarvex.batch)."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, UsageError


def add_parser(commands: Any) -> None:
    group = commands.add_parser("batch", help="audit stored payloads in bulk")
    actions = group.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    audit = actions.add_parser(
        "audit", help="audit the text at --field of every row of INPUT",
        description="Audit one payload per row of a JSON-lines, CSV or Parquet file on every "
        "core; several values selected in one row are joined by newlines. Verdicts go to "
        "--output (Parquet for *.parquet, else JSON lines) or standard output.")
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
    from tarvex import batch

    bar = batch.ProgressBar(sys.stderr) if sys.stderr.isatty() and not args.quiet else None
    try:
        summary = batch.audit_file(
            args.input, args.field, output=args.output, input_format=args.format,
            output_format=args.output_format, threads=args.threads, progress=bar)
    except batch.BatchInputError as error:
        raise UsageError(str(error)) from error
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
    return EXIT_FINDINGS if summary.non_compliant else EXIT_OK
