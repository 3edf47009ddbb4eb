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

Exit status: 0 success (no findings), 1 findings or non-compliant payloads,
2 usage errors and unusable input (a missing path, an unreadable file).
"""

from __future__ import annotations

import argparse
import io
import json
import os
import sys
import threading
import time
from contextlib import suppress
from typing import TYPE_CHECKING

from typing import Any

from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from typing import Callable, Sequence

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_UNUSABLE = 2

STDIN_NAME = "<stdin>"
KEY_FILE = "tarvex_ed25519"


class UsageError(TarvexError):
    """A problem with what the user asked for: reported on standard error, exit 2."""


def _engine():
    """The engine, for the journal and key commands only: constructing it
    creates ./.tarvex. The other commands use tarvex._native."""
    from tarvex_core_rs import TarvexEngine

    return TarvexEngine()


# --- audit ---


def _read_input(name: str) -> tuple[str, bytes]:
    if name == "-":
        return STDIN_NAME, sys.stdin.buffer.read()
    with open(name, "rb") as handle:
        return name, handle.read()


def _custom_rules(directory: str | None):
    """The custom rules below `directory`, ready to run, or None without --rules."""
    if directory is None:
        return None
    from tarvex.rules import RuleSet, RuleSetError

    try:
        rules = RuleSet(directory)
        rules.compile()
    except NotADirectoryError:
        raise UsageError(f"{directory}: not a directory") from None
    except RuleSetError as error:
        listed = "\n".join(f"  {p}" for p in error.problems)
        raise UsageError(f"the rules in {directory} cannot run:\n{listed}") from None
    return rules


def _audit(args: argparse.Namespace) -> int:
    from tarvex import _native

    rules = _custom_rules(args.rules)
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
            matches = rules.audit(payload)
            verdict["custom_rule_matches"] = [m.as_dict() for m in matches]
            if matches:
                verdict["is_compliant"] = False
        print(json.dumps({"input": shown, **verdict}, ensure_ascii=False), flush=True)
        if not verdict["is_compliant"] and status == EXIT_OK:
            status = EXIT_FINDINGS
    return status


# --- scan ---


def _write_report(path: str | None, text: str | Callable[[int | None], bytes | None]) -> None:
    """The whole report to standard output or to `path`; a file is written
    beside its final name and renamed, so a failure leaves nothing behind.
    `text` is the report, or a writer that writes it to the file descriptor
    it is given (or returns its UTF-8 bytes when given None)."""
    if path is None or path == "-":
        if callable(text):
            sys.stdout.flush()
            try:
                fd = sys.stdout.fileno()
            except (AttributeError, OSError, ValueError):  # a stream without a descriptor
                data = text(None)
                assert data is not None
                sys.stdout.write(data.decode("utf-8", "surrogateescape"))
            else:
                text(fd)
        else:
            sys.stdout.write(text)
        sys.stdout.flush()
        return
    write: Callable[[Any], None]
    if callable(text):
        writer = text

        def write(handle: Any) -> None:
            handle.flush()
            writer(handle.fileno())
    else:
        data = text.encode("utf-8", "surrogateescape")

        def write(handle: Any) -> None:
            handle.write(data)
    try:
        if os.path.exists(path) and not os.path.isfile(path):
            # A device such as /dev/stdout or /dev/full: written in place.
            with open(path, "wb") as handle:
                write(handle)
            return
        directory = os.path.dirname(os.path.abspath(path))
        temporary = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.tmp")
        try:
            with open(temporary, "wb") as handle:
                write(handle)
            os.replace(temporary, path)
        except BaseException:
            with suppress(OSError):
                os.unlink(temporary)
            raise
    except OSError as error:
        raise UsageError(f"cannot write {path}: {error.strerror or error}") from None


def _scan_options(args: argparse.Namespace) -> tuple[Any, bool]:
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
    rules = _custom_rules(args.rules)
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


class _Progress:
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


def _scan(args: argparse.Namespace) -> int:
    from tarvex import scanning
    from tarvex.scanning import findings as found, report

    options, redact = _scan_options(args)
    for path in args.paths:
        if not os.path.lexists(path):
            raise UsageError(f"{path}: no such file or directory")
    baseline = None
    if args.baseline:
        try:
            baseline = found.Baseline.load(args.baseline)
        except OSError as error:
            raise UsageError(f"cannot read baseline {args.baseline}: "
                             f"{error.strerror or error}") from None
        except found.BaselineError as error:
            raise UsageError(f"{args.baseline}: {error}") from None
    changed = None
    if args.diff_base:
        from tarvex.scanning import diff  # git runs only for --diff-base

        try:
            changed = diff.changed_lines(args.diff_base, args.paths[0])
        except diff.DiffError as error:
            raise UsageError(str(error)) from None

    native = report.renders_natively(args.format, args.diff_base, args.write_baseline)
    progress = _Progress(sys.stderr.isatty() and not args.quiet)
    try:
        result = scanning.run(args.paths, options, progress, native=native)
    finally:
        progress.done()
    for note in result.notes:
        print(f"tarvex scan: {note}", file=sys.stderr)
    if changed is not None:
        kept = []
        for finding in result.findings:
            if finding.line in changed.get(finding.repo_path, ()):
                kept.append(finding)
            else:
                result.filtered[f"unchanged since {args.diff_base}"] += 1
        result.findings = kept
    if result.files_scanned == 0 and (args.exclude or options.excludes or options.includes):
        print("tarvex scan: the include and exclude patterns leave no file to scan",
              file=sys.stderr)

    if args.write_baseline:
        _write_report(args.write_baseline, found.Baseline.of(result.findings).dumps())
        if not args.quiet:
            print(f"tarvex: baseline of {report.plural(len(result.reported), 'finding')} "
                  f"written to {args.write_baseline}", file=sys.stderr)
        return EXIT_OK
    if baseline is not None and not native:
        baseline.apply(result.findings)

    shown = [f for f in result.findings if args.show_suppressed or not f.suppressed]
    version = _version()
    text: str | Callable[[int | None], bytes | None]
    if native:
        def text(fd: int | None) -> bytes | None:
            return report.render_json_natively(result, options, version, args.show_suppressed,
                                               redact, baseline, fd)
    elif args.format == "json":
        buffer = io.StringIO()
        report.write_json(report.json_document(result, version, args.show_suppressed, redact),
                          buffer)
        text = buffer.getvalue()
    elif args.format == "sarif":
        from tarvex.scanning import sarif

        kept = sarif.select_within_limits(shown)
        scanning.fill_columns(kept)
        text, dropped = sarif.render(kept if len(kept) < len(shown) else shown, version,
                                     result.root, options, redact)
        dropped += len(shown) - len(kept)
        text += "\n"
        if dropped:
            print(f"tarvex scan: SARIF keeps the most severe findings: {dropped} less severe "
                  f"left out (GitHub takes at most {sarif.MAX_RESULTS} results per run)",
                  file=sys.stderr)
    elif args.format in ("junit", "gitlab", "html"):
        from tarvex.scanning import ci_reports

        text = ci_reports.render(args.format, result, shown, version, redact)
    else:
        buffer = io.StringIO()
        report.write_text(shown, buffer, args.show_suppressed, redact)
        text = buffer.getvalue()
    _write_report(args.output, text)
    if not args.quiet:
        report.write_summary(result)
    return EXIT_FINDINGS if result.reported_count() and args.fail_on_findings else EXIT_OK


def _version() -> str:
    from tarvex import _native

    return _native.RULE_VERSION


# --- rules, explain ---


def _rules(args: argparse.Namespace) -> int:
    if len(args.words) == 2 and args.words[0] == "check":
        return _rules_check(args.words[1])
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


def _rules_check(directory: str) -> int:
    from tarvex.scanning.report import plural
    from tarvex.rules import RuleSet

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


def _explain(args: argparse.Namespace) -> int:
    from tarvex.catalogue import RULES

    from tarvex import _native

    columns = ["framework_id", "statute_title", "primary_article", "jurisdiction",
               "penalty_level"]
    mappings = [dict(zip(columns, row[1:])) for row in _native.STATUTORY_MAPPINGS
                if row[0] == args.rule_id]
    if mappings:
        columns = ["framework_id", "statute_title", "primary_article", "jurisdiction",
                   "penalty_level"]
        rows = [[m[c] for c in columns] for m in mappings]
        widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
        print(f"{args.rule_id}: statutory mappings")
        print("  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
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


# --- keygen ---


def _keygen(args: argparse.Namespace) -> int:
    keys = _engine().generate_keypair()
    private = keys["private_key_pem"]
    if args.out is not None or not args.print_private_key:
        directory = args.out or "."
        path = os.path.join(directory, KEY_FILE)
        try:
            # O_EXCL: never overwrite an identity; 0600: only the owner reads it.
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            raise UsageError(f"{path} exists; remove it or choose another --out") from None
        except OSError as error:
            raise UsageError(f"cannot create {path}: {error.strerror or error}") from None
        with os.fdopen(descriptor, "w") as handle:
            handle.write(private + "\n")
        with open(path + ".pub", "w") as handle:
            handle.write(keys["public_key_pem"] + "\n")
        print(f"private key written to {path} (mode 0600)", file=sys.stderr)
    print(f"public key:  {keys['public_key_pem']}")
    print(f"fingerprint: {keys['fingerprint']}")
    if args.print_private_key:
        print(f"private key: {private}")
    return EXIT_OK


# --- journal ---


def _journal_status(args: argparse.Namespace) -> int:
    print(f"{_engine().get_pending_ledger_count()} pending records in .tarvex/ledger.journal")
    return EXIT_OK


def _journal_mark_synced(args: argparse.Namespace) -> int:
    if not args.yes:
        raise UsageError(
            "mark-synced marks every pending record synchronised and drops the records already "
            "marked; add --yes to do it"
        )
    try:
        count = _engine().flush_offline_queue()
    except OSError as error:
        print(f"tarvex journal: {error}", file=sys.stderr)
        return EXIT_UNUSABLE
    print(f"{count} records marked synchronised")
    return EXIT_OK


# --- trail (tarvex.trail) ---


def _trail_key(args: argparse.Namespace, signing: bool):
    from tarvex.trail import TrailKey, TrailKeyError

    try:
        if args.hmac_key_file:
            return TrailKey.hmac_file(args.hmac_key_file)
        if args.hmac_key_env:
            return TrailKey.hmac_env(args.hmac_key_env)
        if signing:
            return TrailKey.ed25519_private(args.private_key)
        return TrailKey.ed25519_public(args.public_key)
    except TrailKeyError as error:
        raise UsageError(str(error)) from None


def _trail_verify(args: argparse.Namespace) -> int:
    from tarvex import trail

    key = _trail_key(args, signing=False)
    head = None
    if args.head:
        try:
            with open(args.head, encoding="utf-8") as handle:
                head = json.load(handle)
        except (OSError, ValueError) as error:
            raise UsageError(f"cannot read head {args.head}: {error}") from None
    try:
        result = trail.verify(args.dir, key, head)
    except OSError as error:
        raise UsageError(f"cannot read the trail in {args.dir}: {error.strerror}") from None
    if not result.ok:
        print(f"tarvex trail: {os.path.join(args.dir, trail.TRAIL_FILE)}: {result.problem}",
              file=sys.stderr)
        return EXIT_FINDINGS
    print(f"trail verified: {result.count} blocks" + (", matching the kept head" if head else ""))
    return EXIT_OK


def _trail_head(args: argparse.Namespace) -> int:
    from tarvex import trail

    key = _trail_key(args, signing=True)
    try:
        head = trail.read_head(args.dir, key)
    except OSError as error:
        raise UsageError(f"cannot read the trail in {args.dir}: {error.strerror}") from None
    except ValueError as error:
        print(f"tarvex trail: {error}", file=sys.stderr)
        return EXIT_FINDINGS
    print(json.dumps(head))
    return EXIT_OK


def _add_trail(commands: Any) -> None:
    trail = commands.add_parser("trail", help="the signed audit trail of guarded decisions")
    actions = trail.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    for name, signing, run, text in (
        ("verify", False, _trail_verify,
         "check every block's signature and link; exit 1 at the first edited, inserted, "
         "missing or reordered block"),
        ("head", True, _trail_head,
         "print the signed head (block count, last chain hash) to keep elsewhere"),
    ):
        action = actions.add_parser(name, help=text, description=text + ".")
        action.add_argument("--dir", default=".tarvex", help="the trail's directory "
                            "(default: .tarvex)")
        keys = action.add_mutually_exclusive_group(required=True)
        if signing:
            keys.add_argument("--private-key", metavar="FILE",
                              help="Ed25519 private key file written by tarvex keygen")
        else:
            keys.add_argument("--public-key", metavar="FILE",
                              help="Ed25519 public key file (tarvex_ed25519.pub)")
            action.add_argument("--head", metavar="FILE",
                                help="a head printed by 'tarvex trail head', kept elsewhere")
        keys.add_argument("--hmac-key-file", metavar="FILE", help="file holding the HMAC secret")
        keys.add_argument("--hmac-key-env", metavar="VAR",
                          help="environment variable holding the HMAC secret")
        action.set_defaults(run=run)
# --- batch ---


def _batch_audit(args: argparse.Namespace) -> int:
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


def _add_batch(commands: Any) -> None:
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
    audit.set_defaults(run=_batch_audit)


# --- parser ---


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarvex",
        description="Tarvex governance engine for AI agent payloads and code.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    audit = commands.add_parser(
        "audit", help="audit agent payloads (files or standard input)",
        description="Audit each payload and print its verdict as one JSON object per line.",
    )
    audit.add_argument("files", nargs="*", metavar="FILE",
                       help="payload file; '-' or none reads standard input")
    audit.add_argument("--rules", metavar="DIR",
                       help="also apply the custom rules of the .tarvex files below DIR")
    audit.set_defaults(run=_audit)

    scan = commands.add_parser(
        "scan", help="scan source trees for risky agent code",
        description="Scan the files named and the directories walked (honouring .gitignore "
        "and .ignore) and report every finding. Configuration: [tool.tarvex] in "
        "pyproject.toml or .tarvex.toml.",
    )
    scan.add_argument("paths", nargs="+", metavar="PATH", help="directory or file to scan")
    scan.add_argument("--format", choices=["text", "json", "sarif", "junit", "gitlab", "html"],
                      default="text", help="report format (default: text)")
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
    scan.set_defaults(run=_scan)

    rules = commands.add_parser(
        "rules", help="load the .tarvex rule files below DIR ('check DIR': list their problems)",
        usage="tarvex rules [-h] [check] DIR",
    )
    rules.add_argument("words", nargs="+", metavar="DIR",
                       help="the rule directory, or 'check' and the directory")
    rules.set_defaults(run=_rules)

    explain = commands.add_parser("explain", help="statutory references of a rule ID")
    explain.add_argument("rule_id", metavar="RULE-ID")
    explain.set_defaults(run=_explain)

    keygen = commands.add_parser(
        "keygen", help="generate an Ed25519 identity",
        description=f"Write a new private key to DIR/{KEY_FILE} (mode 0600, never overwritten) "
        "and print the public key and its fingerprint.",
    )
    keygen.add_argument("--out", metavar="DIR", help="directory for the key files (default: .)")
    keygen.add_argument("--print-private-key", action="store_true",
                        help="also print the private key (to standard output)")
    keygen.set_defaults(run=_keygen)

    journal = commands.add_parser("journal", help="the offline journal of signed blocks")
    actions = journal.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    status = actions.add_parser("status", help="number of records not yet synchronised")
    status.set_defaults(run=_journal_status)
    synced = actions.add_parser(
        "mark-synced", help="mark pending records synchronised (drops those already marked)"
    )
    synced.add_argument("--yes", action="store_true", help="confirm")
    synced.set_defaults(run=_journal_mark_synced)

    _add_trail(commands)
    _add_batch(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except UsageError as error:
        print(f"tarvex {args.command}: {error}", file=sys.stderr)
        return EXIT_UNUSABLE
    except BrokenPipeError:
        # The reader went away (for example `| head`): stop quietly.
        sys.stderr.close()
        return EXIT_OK
