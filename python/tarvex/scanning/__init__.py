"""`tarvex scan` as a library: select files, match them natively, make findings.

    result = scanning.run(["src"], scanning.Options(min_severity=Severity.MEDIUM))
    for finding in result.findings: ...

Files are matched by the package's native module (``tarvex._native``) on the
process's scan pool; it never touches the current directory. Files the
native scanner does not read as UTF-8 (another encoding) are read here and
matched after lossy decoding, so they cannot slip through; binary files
(a NUL byte early on) are skipped and counted. Notebooks are matched on
their code cells, with each finding placed on the file line that holds the
cell's source line.

The findings themselves (filters, suppressions, redaction, fingerprints,
the changed-lines filter, the baseline, their order) are made once, by the
core, from the files' matching lines (``records``).

Beside it, in this package: which files are read (``selection``), the
configuration file (``config``), the findings' Python form and baselines
(``findings``), lines changed since a git ref (``diff``), and the report
formats behind one interface (``formats``: text and JSON in ``report``,
``sarif``, ``ci_reports`` for JUnit, GitLab and HTML).
"""

from __future__ import annotations

import json
import os
import time
from collections import Counter
from typing import TYPE_CHECKING

from tarvex import _native
from tarvex.catalogue import GATES, KINDS, Gate, Kind
from tarvex.errors import TarvexError
from tarvex.scanning import findings as found
from tarvex.scanning import records, selection
from tarvex.severity import Severity

if TYPE_CHECKING:
    from typing import Any, Callable, Iterable, Mapping, Sequence

    from tarvex.rules import RuleSet


class OptionError(TarvexError, ValueError):
    pass


def resolve_ids(ids: Iterable[str], what: str, custom: Iterable[str] = ()) -> set[str]:
    """Kind IDs for a list of kind IDs and rule IDs (a rule ID stands for every
    kind it reports). `custom` holds the kind IDs of custom rules, which are
    their rule IDs."""
    custom = set(custom)
    kinds: set[str] = set()
    for wanted in ids:
        if wanted in KINDS or wanted in custom:
            kinds.add(wanted)
            continue
        of_rule = {g.kind.kind_id for g in GATES if g.rule_id == wanted}
        if not of_rule:
            known = ", ".join(sorted(KINDS) + sorted(custom))
            raise OptionError(f"{what}: unknown kind or rule ID {wanted!r} (kinds: {known})")
        kinds |= of_rule
    return kinds


def custom_gates(rules: RuleSet) -> dict[str, Gate]:
    """One gate per custom rule that has a pattern, by kind ID (its rule ID):
    the rule's name, its category as the reference, its severity."""
    gates: dict[str, Gate] = {}
    for rule in rules.rules:
        if rule.pattern is None:
            continue
        gates[rule.rule_id] = Gate(-1, rule.rule_id, rule.category or "custom rule", rule.name,
                                   Kind(rule.rule_id, rule.name, rule.severity))
    return gates


class Options:
    def __init__(self, min_severity: Severity = Severity.INFO, enable: set[str] | None = None,
                 disable: set[str] | None = None, severities: dict[str, Severity] | None = None,
                 secret_filter: bool = True, includes: Sequence[str] = (),
                 excludes: Sequence[str] = (), use_ignore_files: bool = True,
                 rules: RuleSet | None = None) -> None:
        self.min_severity = min_severity
        self.enable = enable  # kind IDs; None: every kind
        self.disable = disable or set()
        self.severities = severities or {}  # kind ID -> severity
        self.secret_filter = secret_filter
        self.includes = list(includes)
        self.excludes = list(excludes)
        self.use_ignore_files = use_ignore_files
        self.rules = rules  # custom rules applied beside the built-in patterns
        self.custom: dict[str, Gate] = custom_gates(rules) if rules is not None else {}

    def kind(self, kind_id: str) -> Kind:
        builtin = KINDS.get(kind_id)
        return builtin if builtin is not None else self.custom[kind_id].kind

    def severity_of(self, kind_id: str) -> Severity:
        return self.severities.get(kind_id) or self.kind(kind_id).severity

    def enabled(self, kind_id: str) -> bool:
        if kind_id in self.disable:
            return False
        return self.enable is None or kind_id in self.enable


class ScanResult:
    def __init__(self, root: str) -> None:
        self.root = root  # the repository root (or the current directory outside one)
        self.files_scanned = 0
        self.lines_scanned = 0
        self.skipped: Counter[str] = Counter()
        self.filtered: Counter[str] = Counter()  # findings dropped by the noise controls
        self.notes: list[str] = []
        # Custom rules that could not be evaluated on a line: rule_id, path, line, reason.
        self.unevaluated: list[dict[str, Any]] = []
        self.seconds = 0.0
        self.made: records.Findings | None = None  # the core's findings

    @property
    def findings(self) -> list[found.Finding]:
        """Every kept finding, suppressed ones included, in report order."""
        return self.made.records() if self.made is not None else []

    @property
    def reported(self) -> list[found.Finding]:
        return [f for f in self.findings if not f.suppressed]

    def reported_count(self) -> int:
        return self.made.reported if self.made is not None else 0

    def suppressed_count(self) -> int:
        return self.made.suppressed if self.made is not None else 0

    def reported_by_kind(self) -> Counter[tuple[Severity, str]]:
        if self.made is None:
            return Counter()
        return Counter({(severity, kind): count for severity, kind, count in self.made.by_kind})


# --- notebooks ---


def notebook_code(data: bytes) -> tuple[str, list[int]] | None:
    """The code cells of a notebook as one text, and for each of its lines the
    file line that holds it; None when the file is not a notebook.

    The core reads the notebook (``_native.notebook_code``); what it does not
    read as one (not UTF-8, UTF-16, NaN, very deep nesting, or no notebook
    at all) is looked at here with Python's json module, which decides."""
    native = _native.notebook_code(data)
    if native is not None:
        return native
    return python_notebook_code(data)


def python_notebook_code(data: bytes) -> tuple[str, list[int]] | None:
    """notebook_code() with Python's json module alone."""
    try:
        document = json.loads(data)
    except (ValueError, RecursionError):
        return None
    if not isinstance(document, dict) or not isinstance(document.get("cells"), list):
        return None
    raw = data.decode("utf-8", "replace")
    line_starts = [0]
    for index, char in enumerate(raw):
        if char == "\n":
            line_starts.append(index + 1)

    def file_line(offset: int) -> int:
        low, high = 0, len(line_starts) - 1
        while low < high:
            middle = (low + high + 1) // 2
            if line_starts[middle] <= offset:
                low = middle
            else:
                high = middle - 1
        return low + 1

    lines: list[str] = []
    mapping: list[int] = []
    position = 0
    for cell in document["cells"]:
        if not isinstance(cell, dict) or cell.get("cell_type") != "code":
            continue
        source = cell.get("source", "")
        if isinstance(source, str):
            pieces = source.splitlines(keepends=True)
        elif isinstance(source, list):
            pieces = [p for p in source if isinstance(p, str)]
        else:
            continue
        for piece in pieces:
            # Each piece appears in the file as a JSON string, escaped one way
            # or the other; find it after the previous one.
            at = -1
            for encoded in (json.dumps(piece, ensure_ascii=False),
                            json.dumps(piece, ensure_ascii=True)):
                at = raw.find(encoded, position)
                if at >= 0:
                    position = at + len(encoded)
                    break
            line = file_line(at) if at >= 0 else (mapping[-1] if mapping else 1)
            for text in piece.splitlines() or [""]:
                lines.append(text)
                mapping.append(line)
    return "\n".join(lines), mapping


# --- the scan ---


def run(paths: Sequence[str], options: Options,
        progress: Callable[[str], None] | None = None, *,
        baseline: found.Baseline | None = None,
        changed: Mapping[str, set[int] | range] | None = None,
        unchanged_reason: str = "") -> ScanResult:
    """The scan of `paths`, its findings made by the core. With `baseline`,
    the findings it accepts are marked; with `changed` ({repository path:
    changed line numbers}), only the findings on those lines are kept, the
    others counted as filtered for `unchanged_reason`."""
    started = time.perf_counter()
    first = os.fsencode(paths[0]) if paths else b"."
    repository = selection.find_repository_root(first)
    root = os.fsdecode(repository) if repository is not None else os.getcwd()
    result = ScanResult(root)
    if progress:
        progress("selecting and reading files")
    chosen = selection.select(paths, options.includes, options.excludes,
                              options.use_ignore_files, scan=True,
                              list_clean=options.rules is not None, native_records=True)
    try:
        result.skipped.update(chosen.skipped)
        result.notes.extend(chosen.notes)
        files = _Files(options, result)
        _scan(chosen, options, result, progress, files)
        if progress:
            progress("making findings")
        result.made = files.findings(baseline, changed, unchanged_reason)
    finally:
        chosen.close()
    result.filtered = Counter(result.made.filtered)
    result.seconds = time.perf_counter() - started
    return result


def _scan(chosen: selection.Selection, options: Options, result: ScanResult,
          progress: Callable[[str], None] | None, builder: _Files) -> None:
    native = []
    other = []
    for item in chosen.files:
        if item.dir_fd is None and not item.path.lower().endswith(b".ipynb"):
            native.append(item)
        else:
            other.append(item)
    result.files_scanned += chosen.clean_files
    result.lines_scanned += chosen.clean_lines
    if progress:
        progress(f"scanning {len(chosen.files) + chosen.clean_files} files")
    paths = [item.path for item in native]
    # Walked files were read during the walk; named files are read here.
    unread = [item for item in native if item.record is selection.NOT_SCANNED]
    for item, record in zip(unread, _native.scan_files([item.path for item in unread])):
        item.record = record
    records = [item.record for item in native]
    custom: list[Any] = [None] * len(native)
    compiled = None
    unevaluated: list[Any] = []
    if options.rules is not None:
        compiled, _ = options.rules.compiled()
        custom = _native.rules_scan_files(compiled, paths, unevaluated)
        for index, line, rule, message in unevaluated:
            _unevaluated(result, options, native[index], line, rule, message)
    for item, record, hits in zip(native, records, custom):
        if record is None or (compiled is not None and hits is None):
            other.append(item)  # not UTF-8 (or changed meanwhile): read here
            continue
        if not selection.has_matches(record) and not hits:  # most files: nothing found
            result.files_scanned += 1
            result.lines_scanned += (record.lines if isinstance(record, selection.NativeRecord)
                                     else record[0])
            continue
        builder.add(item, record, None)
        if hits:
            builder.add_custom(item, hits, None)
    for item in other:
        try:
            data = selection.read_file(item)
        except OSError as error:
            result.skipped["unreadable"] += 1
            if item.named:
                result.notes.append(
                    f"{_shown(item.path)}: {error.strerror or error}; not scanned")
            continue
        if item.path.lower().endswith(b".ipynb"):
            notebook = notebook_code(data)
            if notebook is not None:
                text, mapping = notebook
                builder.add(item, _native.scan_text(text), mapping,
                            lines=data.count(b"\n") + (not data.endswith(b"\n") and bool(data)))
                if compiled is not None:
                    unevaluated = []
                    builder.add_custom(item, custom_hits(compiled, text.encode("utf-8"),
                                                         unevaluated), mapping)
                    for _, line, rule, message in unevaluated:
                        _unevaluated(result, options, item, mapping[line - 1], rule, message)
                continue
        if b"\0" in data[:selection.BINARY_PROBE]:
            result.skipped["binary"] += 1
            if item.named:
                result.notes.append(f"{_shown(item.path)}: binary file; not scanned")
            continue
        builder.add(item, _native.scan_text(data), None)
        if compiled is not None:
            lossless = data.decode("utf-8", "replace").encode("utf-8")
            unevaluated = []
            builder.add_custom(item, custom_hits(compiled, lossless, unevaluated), None)
            for _, line, rule, message in unevaluated:
                _unevaluated(result, options, item, line, rule, message)


def _unevaluated(result: ScanResult, options: Options, item: selection.Selected, line: int,
                 index: int, message: str) -> None:
    """A custom rule that could not be evaluated on a line: a note, and an
    entry of result.unevaluated (SARIF's run properties)."""
    assert options.rules is not None
    rule = options.rules.compiled()[1][index]
    path = _shown(os.fsencode(found.display_path(os.fsdecode(item.path), os.getcwd())))
    result.unevaluated.append({"rule_id": rule.rule_id, "path": path, "line": line,
                               "reason": message})
    result.notes.append(f"custom rule {rule.rule_id} ({rule.file}:{rule.line}) could not be "
                        f"evaluated on {path}:{line} ({message}); no finding there")


def custom_hits(compiled: object, text: bytes, unevaluated: list[Any] | None = None
                ) -> list[tuple[int, int, str, list[tuple[int, int]], int]]:
    """The custom rules' matching lines of UTF-8 `text`, as rules_scan_files
    gives them: (line, rule, trimmed line, [(start_column, end_column), ...],
    code points trimmed off the line's start). A rule that cannot be evaluated
    on a line is appended to `unevaluated` (see _native.rules_match_lines)."""
    hits = []
    for line, rule, begin, end, spans in _native.rules_match_lines(compiled, text, unevaluated):
        whole = text[begin:end].decode("utf-8")
        content = whole.strip(found._WHITE_SPACE_CHARS)
        lead = len(whole) - len(whole.lstrip(found._WHITE_SPACE_CHARS))
        columns = []
        for start, stop in spans:
            first = len(text[begin:start].decode("utf-8")) + 1
            columns.append((first, first + len(text[start:stop].decode("utf-8"))))
        hits.append((line, rule, content, columns, lead))
    return hits


def custom_spans(columns: list[tuple[int, int]], lead: int) -> list[tuple[int, int]]:
    """The spans (code points of the trimmed line) of a custom hit's matches,
    given as 1-based columns of the untrimmed line."""
    return [(max(start - 1 - lead, 0), max(end - 1 - lead, 0))
            for start, end in columns if end - 1 - lead > 0]


def _repo_path(text: str, root: str) -> str:
    """`text` relative to the repository root, "/"-separated."""
    absolute = os.path.abspath(text)
    relative = found.below(absolute, root)
    if relative is None:
        relative = os.path.relpath(absolute, root)
    return relative.replace(os.sep, "/")


def _shown(path: bytes) -> str:
    return os.fsdecode(path).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


class _Files:
    """The files' matching lines as the core takes them (records.Request):
    one entry per file with matching lines, in scan order."""

    def __init__(self, options: Options, result: ScanResult) -> None:
        self.options = options
        self.result = result
        self.cwd = os.getcwd()
        self.entries: dict[int, list[Any]] = {}
        self.files: list[list[Any]] = []
        self.paths: list[tuple[str, str]] = []
        self.sources: list[selection.Selected | None] = []
        self.custom_kinds = {kind_id: len(GATES) + i for i, kind_id in enumerate(options.custom)}

    def _entry(self, item: selection.Selected, mapping: list[int] | None) -> list[Any]:
        entry = self.entries.get(id(item))
        if entry is None:
            text = os.fsdecode(item.path)
            path = _shown(os.fsencode(found.display_path(text, self.cwd)))
            repo_path = _repo_path(text, self.result.root)
            entry = [path, repo_path.encode("utf-8", "surrogateescape"), None, None, None]
            self.entries[id(item)] = entry
            self.files.append(entry)
            self.paths.append((path, repo_path))
            # A notebook's lines are not the file's: no columns.
            self.sources.append(item if mapping is None else None)
        return entry

    def add(self, item: selection.Selected, record: Any, mapping: list[int] | None,
            lines: int | None = None) -> None:
        result = self.result
        result.files_scanned += 1
        if isinstance(record, selection.NativeRecord):
            result.lines_scanned += record.lines if lines is None else lines
            if record.matched:
                self._entry(item, mapping)[2] = (record.handle, record.index)
            return
        scanned, matches = record
        result.lines_scanned += scanned if lines is None else lines
        if not matches:
            return
        if mapping is not None:
            matches = [(mapping[line - 1], mask, content) for line, mask, content in matches]
        self._entry(item, mapping)[2] = matches

    def add_custom(self, item: selection.Selected,
                   hits: list[tuple[int, int, str, list[tuple[int, int]], int]],
                   mapping: list[int] | None) -> None:
        if not hits:
            return
        assert self.options.rules is not None
        _, active = self.options.rules.compiled()
        converted = []
        for line, index, content, columns, lead in hits:
            # The spans masked in every finding of the line, in UTF-8 bytes;
            # the first match's columns in the file's line (not a notebook's).
            column, end_column = columns[0] if mapping is None and columns else (0, 0)
            converted.append((mapping[line - 1] if mapping else line,
                              self.custom_kinds[active[index].rule_id], content,
                              found.utf8_spans(content, custom_spans(columns, lead)),
                              column, end_column))
        self._entry(item, mapping)[3] = converted

    def findings(self, baseline: found.Baseline | None,
                 changed: Mapping[str, set[int] | range] | None,
                 unchanged_reason: str) -> records.Findings:
        """The core's findings of the files added."""
        options = self.options
        result = self.result
        if changed is not None:
            for entry, (_, repo_path) in zip(self.files, self.paths):
                entry[4] = records.line_ranges(changed.get(repo_path, set()))
        request = records.Request(
            files=[tuple(entry) for entry in self.files],  # type: ignore[misc]
            kinds=records.Request.kinds_of(options), secret_filter=options.secret_filter,
            min_severity=int(options.min_severity),
            baseline=dict(baseline.counts) if baseline is not None else None,
            unchanged_reason=unchanged_reason, files_scanned=result.files_scanned,
            lines_scanned=result.lines_scanned, filtered=sorted(result.filtered.items()),
            skipped=sorted(result.skipped.items()))
        return records.Findings(request, records.kind_gates(options), self.paths, self.sources)


def fill_columns(findings: Iterable[found.Finding]) -> None:
    """Columns of the findings' matches (1-based code points in the file's
    line), reading each file involved once; notebooks' findings have none."""
    by_file: dict[int, list[found.Finding]] = {}
    sources: dict[int, selection.Selected] = {}
    for finding in findings:
        source = finding.source
        if not isinstance(source, selection.Selected):
            continue
        if finding.lead is not None:  # the scan said how the line starts: no need to read it
            span = finding.span()
            if span is not None:
                finding.column = finding.lead + span[0] + 1
                finding.end_column = finding.lead + span[1] + 1
            continue
        by_file.setdefault(id(source), []).append(finding)
        sources[id(source)] = source
    for key, group in by_file.items():
        try:
            data = selection.read_file(sources[key])
        except OSError:
            continue
        # The lines up to the last one needed (the rest stays in one piece).
        lines = data.split(b"\n", max(finding.line for finding in group))
        for finding in group:
            span = finding.span()
            if span is None or finding.line > len(lines):
                continue
            original = lines[finding.line - 1].decode("utf-8", "replace")
            lead = len(original) - len(original.lstrip(found._WHITE_SPACE_CHARS))
            finding.column = lead + span[0] + 1
            finding.end_column = lead + span[1] + 1
