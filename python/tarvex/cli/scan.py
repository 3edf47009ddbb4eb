"""``tarvex scan PATH ...``: scan source trees, report in one of six formats."""

from __future__ import annotations

import argparse
import gc
import os
import signal
import sys
import threading
import time
from contextlib import suppress
from typing import TYPE_CHECKING, Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, UsageError, custom_rules, version
from tarvex.cli.output import write_report

if TYPE_CHECKING:
    from tarvex.scanning import Options, ScanResult
    from tarvex.scanning.findings import Baseline

FORMATS = ["text", "json", "sarif", "junit", "gitlab", "html"]


def add_parser(commands: Any) -> None:
    scan = commands.add_parser(
        "scan", help="scan source trees for risky agent code",
        description="Scan the files named and the directories walked (honouring .gitignore "
        "and .ignore) and report every finding. Configuration: [tool.tarvex] in "
        "pyproject.toml or .tarvex.toml.",
    )
    scan.add_argument("paths", nargs="+", metavar="PATH", help="directory or file to scan")
    scan.add_argument("--format", choices=FORMATS, default="text",
                      help="report format (default: text)")
    scan.add_argument("--output", metavar="FILE", help="write the report to FILE")
    scan.add_argument("--baseline", metavar="FILE",
                      help="report only findings beyond those recorded in FILE")
    scan.add_argument("--write-baseline", metavar="FILE",
                      help="record today's findings in FILE and exit 0")
    scan.add_argument("--diff-base", metavar="REF",
                      help="report only findings on lines changed since the git REF")
    scan.add_argument("--min-severity", metavar="LEVEL",
                      help="leave out findings below LEVEL (info, low, medium, high, critical)")
    scan.add_argument("--enable", action="append", metavar="ID",
                      help="report only this kind (or rule ID); repeatable")
    scan.add_argument("--disable", action="append", metavar="ID",
                      help="leave out this kind (or rule ID); repeatable")
    scan.add_argument("--include", action="append", metavar="GLOB",
                      help="scan only files matching GLOB, whatever their type (gitignore syntax); repeatable")
    scan.add_argument("--exclude", action="append", metavar="GLOB",
                      help="skip paths matching GLOB (gitignore syntax); repeatable")
    scan.add_argument("--no-ignore", action="store_true",
                      help="do not honour .gitignore, .ignore and .git/info/exclude")
    scan.add_argument("--secret-filter", action=argparse.BooleanOptionalAction, default=None,
                      help="leave out placeholder and low-entropy secrets (default: yes)")
    scan.add_argument("--redact", action=argparse.BooleanOptionalAction, default=None,
                      help="mask credential values in reports (default: yes)")
    scan.add_argument("--no-config", action="store_true",
                      help="ignore pyproject.toml and .tarvex.toml")
    scan.add_argument("--fail-on-findings", action=argparse.BooleanOptionalAction, default=True,
                      help="exit 1 when findings remain (default: yes)")
    scan.add_argument("--show-suppressed", action="store_true",
                      help="include suppressed and baselined findings, marked as such")
    scan.add_argument("--quiet", action="store_true", help="no summary on standard error")
    scan.add_argument("--rules", metavar="DIR",
                      help="also apply the custom rules of the .tarvex files below DIR")
    scan.set_defaults(run=run)


def scan_options(args: argparse.Namespace) -> tuple[Options, bool]:
    """The scan's options from the command line over the configuration
    file's, and whether reports redact credential values."""
    from tarvex import scanning
    from tarvex.scanning import config, selection
    from tarvex.severity import from_label

    start = os.getcwd()
    repository = selection.find_repository_root(os.fsencode(start))
    table: dict[str, Any] = {}
    source = "command line"
    if not args.no_config:
        try:
            found = config.find(start, os.fsdecode(repository) if repository else None)
        except config.ConfigError as error:
            raise UsageError(str(error)) from None
        if found is not None:
            source, table = found
    rules = custom_rules(args.rules)
    custom = scanning.custom_gates(rules) if rules is not None else {}
    try:
        severities = {}
        for kind_id, label in table.get("severity", {}).items():
            if kind_id not in scanning.KINDS and kind_id not in custom:
                known = sorted(scanning.KINDS) + sorted(custom)
                raise UsageError(f"{source}: severity.{kind_id}: not a kind ID (kinds: "
                                 f"{', '.join(known)})")
            try:
                severities[kind_id] = from_label(label)
            except ValueError as error:
                raise UsageError(f"{source}: severity.{kind_id}: {error}") from None
        label = args.min_severity or table.get("min-severity", "info")
        try:
            minimum = from_label(label)
        except ValueError as error:
            where = "--min-severity" if args.min_severity else f"{source}: min-severity"
            raise UsageError(f"{where}: {error}") from None
        enable_ids = args.enable if args.enable else table.get("enable")
        enable = (scanning.resolve_ids(enable_ids, "enable", custom) if enable_ids else None)
        disable = scanning.resolve_ids(list(table.get("disable", [])) + (args.disable or []),
                                       "disable", custom)
    except scanning.OptionError as error:
        raise UsageError(str(error)) from None
    secret_filter = table.get("secret-filter", True)
    if args.secret_filter is not None:
        secret_filter = args.secret_filter
    redact = table.get("redact", True)
    if args.redact is not None:
        redact = args.redact
    options = scanning.Options(
        min_severity=minimum, enable=enable, disable=disable, severities=severities,
        secret_filter=secret_filter,
        includes=list(table.get("include", [])) + (args.include or []),
        excludes=list(table.get("exclude", [])) + (args.exclude or []),
        use_ignore_files=not args.no_ignore,
        rules=rules,
    )
    return options, redact


class Progress:
    """A progress line on standard error, only on a terminal and only once
    the scan has lasted a second."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.started = time.monotonic()
        self.shown = False
        self.phase = ""
        self.timer: threading.Timer | None = None
        if enabled:
            self.timer = threading.Timer(1.0, self._show)
            self.timer.daemon = True
            self.timer.start()

    def __call__(self, phase: str) -> None:
        self.phase = phase
        if self.shown:
            self._show()

    def _show(self) -> None:
        self.shown = True
        sys.stderr.write(f"\rtarvex: {self.phase}...\033[K")
        sys.stderr.flush()

    def done(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# 128 + SIGINT, as a shell reports a command that Ctrl-C ended.
EXIT_INTERRUPTED = 130


def run(args: argparse.Namespace) -> int:
    # The findings hold no reference cycles; the collector's full passes over
    # millions of them would cost seconds, during which Ctrl-C waits.
    collecting = gc.isenabled()
    gc.disable()
    on_ctrl_c = signal.getsignal(signal.SIGINT)
    try:
        return _scan(args)
    except KeyboardInterrupt:
        # The process ends here, while the frames still hold the findings:
        # the interpreter freeing millions of them one by one would keep
        # Ctrl-C waiting for seconds. A report file being written was
        # removed on the way out (write_report).
        print("tarvex scan: interrupted", file=sys.stderr)
        for stream in (sys.stdout, sys.stderr):
            with suppress(Exception):  # an unwritable stream: nothing more to say
                stream.flush()
        os._exit(EXIT_INTERRUPTED)
    finally:
        if collecting:
            gc.enable()
        if on_ctrl_c is not None and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, on_ctrl_c)


def _scan(args: argparse.Namespace) -> int:
    from tarvex.scanning import findings as found, formats, report

    options, redact = scan_options(args)
    for path in args.paths:
        if not os.path.lexists(path):
            raise UsageError(f"{path}: no such file or directory")
    baseline = _baseline(args.baseline) if args.baseline else None
    if args.write_baseline:
        baseline = None  # a baseline being written records today's findings, none accepted
    changed = _changed_lines(args.diff_base, args.paths[0]) if args.diff_base else None

    result = _scanned(args.paths, options, sys.stderr.isatty() and not args.quiet,
                      baseline=baseline, changed=changed,
                      unchanged_reason=f"unchanged since {args.diff_base}")
    for note in result.notes:
        print(f"tarvex scan: {note}", file=sys.stderr)
    if result.files_scanned == 0 and (args.exclude or options.excludes or options.includes):
        print("tarvex scan: the include and exclude patterns leave no file to scan",
              file=sys.stderr)

    if args.write_baseline:
        write_report(args.write_baseline, found.Baseline.of(result.findings).dumps())
        if not args.quiet:
            print(f"tarvex: baseline of {report.plural(result.reported_count(), 'finding')} "
                  f"written to {args.write_baseline}", file=sys.stderr)
        return EXIT_OK

    context = formats.Context(result, options, version(), redact, args.show_suppressed)
    rendered = formats.FORMATTERS[args.format](context)
    for note in context.notes:
        print(f"tarvex scan: {note}", file=sys.stderr)
    write_report(args.output, rendered)
    if not args.quiet:
        report.write_summary(result)
    status = EXIT_FINDINGS if result.reported_count() and args.fail_on_findings else EXIT_OK
    # All is said: freeing the findings on the way out can take a while, and
    # Ctrl-C meanwhile ends the process at once (a shell shows 130).
    _end_on_ctrl_c()
    return status


def _end_on_ctrl_c() -> None:
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_DFL)


def _baseline(path: str) -> Baseline:
    from tarvex.scanning import findings as found

    try:
        return found.Baseline.load(path)
    except OSError as error:
        raise UsageError(f"cannot read baseline {path}: {error.strerror or error}") from None
    except found.BaselineError as error:
        raise UsageError(f"{path}: {error}") from None


def _changed_lines(ref: str, path: str) -> dict[str, set[int] | range]:
    from tarvex.scanning import diff  # git runs only for --diff-base

    try:
        return diff.changed_lines(ref, path)
    except diff.DiffError as error:
        raise UsageError(str(error)) from None


def _scanned(paths: list[str], options: Options, show_progress: bool,
             **made: Any) -> ScanResult:
    from tarvex import scanning

    progress = Progress(show_progress)
    try:
        return scanning.run(paths, options, progress, **made)
    finally:
        progress.done()
