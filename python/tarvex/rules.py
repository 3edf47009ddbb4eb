"""Custom rules: the ``runtime_pattern`` of ``.tarvex`` rule files, applied.

    rules = RuleSet("governance/")        # every *.tarvex below it, in sorted path order
    rules.check()                         # [Problem(file, line, reason), ...]
    rules.audit(b"wire_money now")        # [Match(rule_id, name, severity, ...), ...]
    rules.scan(["src/"])                  # [LineFinding(path, line, columns, ...), ...]

Rule files are read in sorted path order, so when two rules share an ID the
one read later wins (as in the engine's loader) and ``check()`` reports it.
A rule without ``runtime_pattern`` is inventory only: it never matches.

Patterns use the Perl-like dialect of PCRE2 with Unicode rules for ``\\w``,
``\\d``, ``\\b`` and ``(?i)``; ``\\s`` is exactly the Unicode White_Space
property. A payload is one subject (``^`` its start); in a scan each line is
one subject. Matching is exact: a fast prefilter selects candidates and
PCRE2 confirms each one. A pattern that cannot be compiled, is empty or can
match the empty string is refused: ``check()`` names it with the position in
the pattern, and ``audit()`` and ``scan()`` raise :class:`RuleSetError`
rather than run without it. A rule PCRE2 cannot evaluate on a subject (its
match limit, on a pathological pattern and text) is reported as a
:class:`RuleMatchWarning` naming the rule: ``audit()`` counts it as a match
(``Match.unevaluated`` says why), ``scan()`` as no finding on that line; the
other rules and lines are matched as ever.

Compiled prefilter databases are cached in a private directory
(``$TARVEX_RULE_CACHE``, else ``$XDG_CACHE_HOME/tarvex/rules`` or
``~/.cache/tarvex/rules``; an empty ``TARVEX_RULE_CACHE`` turns the cache
off). A cache that cannot be used is reported once per process as a
:class:`RuleCacheWarning`, and the rules work without it.
"""

from __future__ import annotations

import gc
import os
import stat
import threading
import warnings
from typing import TYPE_CHECKING

from tarvex import _native
from tarvex import severity as _severity
from tarvex.errors import TarvexError
from tarvex.severity import Severity

if TYPE_CHECKING:
    from typing import Any, Callable, Iterable

__all__ = [
    "LineFinding",
    "Match",
    "Problem",
    "Rule",
    "RuleCacheWarning",
    "RuleMatchWarning",
    "RuleSet",
    "RuleSetError",
    "default_cache_dir",
]

CACHE_ENV = "TARVEX_RULE_CACHE"
EXTENSION = "tarvex"
# The keys a rule may hold beyond the engine's grammar: the detection layer's
# (tarvex.detect); `enabled: false` switches a rule off here too.
OPTIONAL_KEYS = ("family", "references", "enabled", "languages", "patterns")
# Reads of a rule file that keeps changing under us before we give up on it.
_READ_ATTEMPTS = 3


class RuleCacheWarning(UserWarning):
    """The compiled-rule cache cannot be used; rules compile afresh each time."""


class RuleMatchWarning(UserWarning):
    """A rule could not be evaluated on a payload (PCRE2's match limit, on a
    pathological pattern and text): audit() counts it as a match."""


class RuleSetError(TarvexError, ValueError):
    """The rule set cannot run: some rules could not be loaded or compiled."""

    def __init__(self, problems: list[Problem]) -> None:
        self.problems = problems
        listed = "; ".join(str(p) for p in problems[:5])
        more = f" (and {len(problems) - 5} more)" if len(problems) > 5 else ""
        super().__init__(f"{len(problems)} rule problem(s): {listed}{more}")


class Problem:
    """One problem of a rule directory: where it is and why.

    ``fatal`` problems keep rules from running (a file that cannot be read, a
    pattern that does not compile); the others (an unknown severity word, a
    repeated ID) are resolved by a documented default.
    """

    __slots__ = ("file", "line", "reason", "fatal")

    def __init__(self, file: str, line: int, reason: str, fatal: bool = True) -> None:
        self.file = file
        self.line = line
        self.reason = reason
        self.fatal = fatal

    def __str__(self) -> str:
        return f"{self.file}:{self.line}: {self.reason}" if self.line else f"{self.file}: {self.reason}"

    def _key(self) -> tuple[str, int, str, bool]:
        return (self.file, self.line, self.reason, self.fatal)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Problem) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        return f"Problem({str(self)!r})"


class Rule:
    """One rule as loaded: its record, its severity on the shared scale, and where it stands."""

    __slots__ = ("rule_id", "name", "category", "description", "severity", "severity_text",
                 "pattern", "file", "line", "prefiltered")

    def __init__(self, rule_id: str, name: str, category: str | None, description: str | None,
                 severity_text: str, pattern: str | None, file: str, line: int) -> None:
        self.rule_id = rule_id
        self.name = name
        self.category = category
        self.description = description
        self.severity_text = severity_text
        self.severity: Severity = _severity.parse(severity_text)[0]
        self.pattern = pattern
        self.file = file
        self.line = line
        # Whether matching is prefiltered (known once compiled); False means
        # PCRE2 runs on every subject, which is exact but slower.
        self.prefiltered: bool | None = None

    def __repr__(self) -> str:
        return f"Rule({self.rule_id!r}, {self.file}:{self.line})"


class Match:
    """A rule that matched an audited payload; or, with ``unevaluated`` (why),
    a rule that could not be evaluated on it, which counts as a match."""

    __slots__ = ("rule", "unevaluated")

    def __init__(self, rule: Rule, unevaluated: str | None = None) -> None:
        self.rule = rule
        self.unevaluated = unevaluated

    rule_id = property(lambda self: self.rule.rule_id)
    name = property(lambda self: self.rule.name)
    severity = property(lambda self: self.rule.severity)
    category = property(lambda self: self.rule.category)
    file = property(lambda self: self.rule.file)
    line = property(lambda self: self.rule.line)

    def as_dict(self) -> dict[str, Any]:
        entry = {"rule_id": self.rule_id, "name": self.name, "severity": self.severity.label,
                 "category": self.category, "file": self.file, "line": self.line}
        if self.unevaluated is not None:
            entry["unevaluated"] = self.unevaluated
        return entry

    def __repr__(self) -> str:
        return f"Match({self.rule_id!r}, severity={self.severity.label})"


class LineFinding:
    """A line of a scanned file that a rule matches.

    Columns count code points from 1; ``end_column`` is exclusive (SARIF's
    convention). ``columns`` holds every match in the line, the first one
    also as ``start_column``/``end_column``.
    """

    __slots__ = ("path", "line", "line_content", "rule", "columns")

    def __init__(self, path: str, line: int, line_content: str, rule: Rule,
                 columns: list[tuple[int, int]]) -> None:
        self.path = path
        self.line = line
        self.line_content = line_content  # White_Space-trimmed, as in the built-in scan
        self.rule = rule
        self.columns = columns

    rule_id = property(lambda self: self.rule.rule_id)
    name = property(lambda self: self.rule.name)
    severity = property(lambda self: self.rule.severity)
    category = property(lambda self: self.rule.category)
    start_column = property(lambda self: self.columns[0][0])
    end_column = property(lambda self: self.columns[0][1])

    def as_finding(self) -> dict[str, Any]:
        """The finding in the shape of the engine's detailed scan, with columns."""
        return {
            "file": self.path,
            "line": self.line,
            "line_content": self.line_content,
            "name": self.name,
            "aggregated_rule_ids": self.rule_id,
            "statutory_references": self.category or "",
            "severity": self.severity.label,
            "column": self.start_column,
            "end_column": self.end_column,
        }

    def __repr__(self) -> str:
        return f"LineFinding({self.path}:{self.line}:{self.start_column} {self.rule_id!r})"


# --- cache location ---

_warned: set[str] = set()
_warned_lock = threading.Lock()


def _warn_once(message: str) -> None:
    with _warned_lock:
        if _warned:
            return
        _warned.add(message)
    warnings.warn(message, RuleCacheWarning, stacklevel=3)


def default_cache_dir(variable: str = CACHE_ENV) -> str | None:
    """Where compiled rule databases are kept, or None when caching is off.

    ``$TARVEX_RULE_CACHE`` (empty: off), else ``$XDG_CACHE_HOME/tarvex/rules``
    when that is absolute, else ``~/.cache/tarvex/rules``. A relative result
    is never used: the cache must not land in the current directory. The
    detection layer's own database asks with ``variable`` set to
    ``TARVEX_DETECT_CACHE``, so that pointing custom rules' cache elsewhere
    does not make every process compile the shipped families again.
    """
    chosen = os.environ.get(variable)
    if chosen is not None:
        if not chosen:
            return None
        if not os.path.isabs(chosen):
            _warn_once(f"tarvex: {variable}={chosen!r} is not an absolute path; "
                       "rules compile without the cache")
            return None
        return chosen
    xdg = os.environ.get("XDG_CACHE_HOME")
    if xdg and os.path.isabs(xdg):
        return os.path.join(xdg, "tarvex", "rules")
    home = os.path.expanduser("~")
    if not os.path.isabs(home):
        return None
    return os.path.join(home, ".cache", "tarvex", "rules")


# --- reading rule files ---


def _rule_files(directory: str) -> list[str]:
    """Every regular file named *.tarvex below `directory`, links followed
    (each directory once), in sorted path order."""
    found = []
    seen: set[tuple[int, int]] = set()
    for root, dirs, files in os.walk(directory, followlinks=True):
        try:
            info = os.stat(root)
        except OSError:
            dirs[:] = []
            continue
        if (info.st_dev, info.st_ino) in seen:
            dirs[:] = []
            continue
        seen.add((info.st_dev, info.st_ino))
        for name in files:
            dot = name.rfind(".")
            if dot > 0 and name[dot + 1:] == EXTENSION:
                path = os.path.join(root, name)
                try:
                    if stat.S_ISREG(os.stat(path).st_mode):
                        found.append(path)
                except OSError:
                    continue
    return sorted(found)


def _read_once(path: str) -> bytes:
    with open(path, "rb") as handle:
        return handle.read()


def _identity(info: os.stat_result) -> tuple[int, ...]:
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)


def _read_stable(path: str, read: Callable[[str], bytes] | None = None) -> bytes | None:
    """The file's bytes, read whole while it did not change; None when it kept changing."""
    read = read or _read_once
    for _ in range(_READ_ATTEMPTS):
        before = os.stat(path)
        data = read(path)
        after = os.stat(path)
        if _identity(before) == _identity(after) and len(data) == after.st_size:
            return data
    return None


# --- the set ---


class RuleSet:
    """The rules of every ``.tarvex`` file below a directory.

    Loading reads and checks the files; patterns compile on the first
    ``audit()`` or ``scan()`` (or ``compile()``). A RuleSet is safe to share
    between threads: matching runs without the interpreter lock.
    """

    def __init__(self, directory: str | os.PathLike[str], *, cache_dir: str | None = "",
                 group_size: int = 0) -> None:
        """`cache_dir`: "" for the default (default_cache_dir()), None for no cache."""
        self.directory = os.fspath(directory)
        if not os.path.isdir(self.directory):
            raise NotADirectoryError(f"{self.directory}: not a directory")
        self._cache_dir = default_cache_dir() if cache_dir == "" else cache_dir
        self._group_size = group_size
        self._problems: list[Problem] = []  # found while loading; patterns are checked apart
        self._loaded: list[Rule] = []
        # Detection patterns (the detection layer's "patterns" key), checked by check().
        self._detection_patterns: list[tuple[Rule, int, list[str]]] = []
        self._compiled: tuple[Any, list[Rule]] | None = None
        self._lock = threading.Lock()
        # (databases, of which read from the cache), once compiled.
        self.cache_info: tuple[int, int] | None = None
        self.files = _rule_files(self.directory)
        self.rules: tuple[Rule, ...] = self._load()

    @classmethod
    def load(cls, directory: str | os.PathLike[str], **options: Any) -> RuleSet:
        return cls(directory, **options)

    def _load(self) -> tuple[Rule, ...]:
        by_id: dict[str, Rule] = {}
        loaded: list[Rule] = []
        for path in self.files:
            try:
                data = _read_stable(path)
            except OSError as error:
                self._problems.append(Problem(path, 0, f"cannot read: {error.strerror or error}"))
                continue
            if data is None:
                self._problems.append(Problem(path, 0, "the file changed while being read"))
                continue
            records, problem = _native.rules_parse_file(data)
            if problem is not None:
                line, reason = problem
                self._problems.append(Problem(path, line, f"{reason}; no rule of this file is loaded"))
                continue
            for (line, rule_id, name, category, description, severity_text, pattern,
                 extras) in records:
                rule = Rule(rule_id, name, category, description, severity_text, pattern, path, line)
                if not self._extras(rule, extras):
                    continue  # enabled: false
                loaded.append(rule)
                earlier = by_id.get(rule_id)
                if earlier is not None:
                    self._problems.append(Problem(
                        path, line,
                        f"rule ID {rule_id!r} is also defined at {earlier.file}:{earlier.line}; "
                        "this later definition wins", fatal=False))
                by_id[rule_id] = rule
        labels = ", ".join(s.label for s in Severity)
        for rule in loaded:
            if not _severity.parse(rule.severity_text)[1]:
                self._problems.append(Problem(
                    rule.file, rule.line,
                    f"rule {rule.rule_id!r}: unknown severity {rule.severity_text!r}, treated as "
                    f"{_severity.DEFAULT.label} (use one of: {labels})", fatal=False))
        # Every rule read, overridden ones included: check() reports their patterns too.
        self._loaded = loaded
        return tuple(by_id.values())

    def _extras(self, rule: Rule, extras: list[tuple[str, int, list[str] | None]]) -> bool:
        """Checks the keys of `rule` beyond the engine's grammar (the detection
        layer's optional keys; any other is named, and ignored as the engine
        ignores it); False when the rule says ``enabled: false``."""
        enabled = True
        for key, line, values in extras:
            if key not in OPTIONAL_KEYS:
                known = ", ".join(OPTIONAL_KEYS)
                self._problems.append(Problem(
                    rule.file, line, f"rule {rule.rule_id!r}: unknown key {key!r}, ignored "
                    f"(optional keys: {known})", fatal=False))
            elif values is None:
                self._problems.append(Problem(
                    rule.file, line, f"rule {rule.rule_id!r}: {key!r} must be a text or a list "
                    "of texts", fatal=False))
            elif key == "enabled":
                flag = values[0].strip().lower() if len(values) == 1 else ""
                if flag not in ("true", "false"):
                    self._problems.append(Problem(
                        rule.file, line, f"rule {rule.rule_id!r}: 'enabled' must be true or "
                        "false", fatal=False))
                enabled = flag != "false"
            elif key == "patterns":
                self._detection_patterns.append((rule, line, values))
        return enabled

    def _sorted(self, problems: list[Problem]) -> list[Problem]:
        order = {path: i for i, path in enumerate(self.files)}
        return sorted(problems, key=lambda p: (order.get(p.file, -1), p.line))

    @staticmethod
    def _refused(rule: Rule, message: str, position: int) -> Problem:
        return Problem(rule.file, rule.line,
                       f"rule {rule.rule_id!r}: runtime_pattern refused: {message} "
                       f"(at character {position} of the pattern)")

    def check(self) -> list[Problem]:
        """Every problem of the directory, in file order: unreadable or invalid
        files, repeated IDs, unknown severity words, refused patterns."""
        with_pattern = [r for r in self._loaded if r.pattern is not None]
        refusals = _native.rules_check_patterns(
            [r.pattern.encode("utf-8", "surrogatepass") for r in with_pattern])  # type: ignore[union-attr]
        refused = [self._refused(rule, *found)
                   for rule, found in zip(with_pattern, refusals) if found is not None]
        refused += self._refused_detection_patterns()
        return self._sorted(self._problems + refused)

    def _refused_detection_patterns(self) -> list[Problem]:
        """The detection patterns Vectorscan refuses. They are compiled
        together, as the detection layer compiles them (and through the same
        cache), and each refused one is taken out and named in turn."""
        pending = [(rule, line, pattern) for rule, line, patterns in self._detection_patterns
                   for pattern in patterns]
        problems = []
        while pending:
            try:
                _native.detect_compile(
                    [_native.detect_normalise(p.encode("utf-8", "surrogatepass"))
                     for _, _, p in pending], default_cache_dir())
                break
            except ValueError as error:
                index, message = error.args
                rule, line, pattern = pending.pop(index)
                problems.append(Problem(rule.file, line, f"rule {rule.rule_id!r}: detection "
                                        f"pattern refused: {message}: {pattern!r}"))
        return problems

    def compile(self) -> None:
        """Compiles the patterns now (audit() and scan() do it on first use)."""
        self._set()

    def compiled(self) -> tuple[object, list[Rule]]:
        """The compiled set, for tarvex._native's rules_* functions, and the
        rules it holds in index order (compiled on first use)."""
        return self._set()

    def _set(self) -> tuple[Any, list[Rule]]:
        compiled = self._compiled
        if compiled is not None:
            return compiled
        with self._lock:
            if self._compiled is None:
                fatal = [p for p in self._problems if p.fatal]
                if fatal:
                    raise RuleSetError(self._sorted(fatal))
                active = [r for r in self.rules if r.pattern is not None]
                patterns = [r.pattern.encode("utf-8", "surrogatepass") for r in active]  # type: ignore[union-attr]
                try:
                    compiled_set, prefiltered, (groups, loaded, warning) = _native.rules_compile(
                        patterns, self._cache_dir, self._group_size)
                except ValueError as error:
                    [found] = error.args
                    raise RuleSetError(self._sorted(
                        [self._refused(active[i], message, position)
                         for i, message, position in found])) from None
                self.cache_info = (groups, loaded)
                if warning:
                    _warn_once(f"tarvex: {warning}; custom rules compile without the cache")
                for rule, flag in zip(active, prefiltered):
                    rule.prefiltered = flag
                self._compiled = (compiled_set, active)
            return self._compiled

    def audit(self, payload: bytes) -> list[Match]:
        """The rules matching anywhere in `payload`, in rule order.

        `payload` is bytes (a str is encoded as UTF-8); bytes that are not
        valid UTF-8 never take part in a match.
        """
        compiled, active = self._set()
        if isinstance(payload, str):
            payload = payload.encode("utf-8", "surrogatepass")
        elif not isinstance(payload, bytes):
            payload = bytes(payload)
        unevaluated: list[Any] = []
        matched = [Match(active[i]) for i in _native.rules_match(compiled, payload, unevaluated)]
        if not unevaluated:
            return matched
        # Fail closed: a rule that cannot rule a payload out counts as matching
        # it, or padding a payload until the rule gives up would pass it.
        for _, _, index, message in unevaluated:
            rule = active[index]
            matched.append(Match(rule, message))
            warnings.warn(f"custom rule {rule.rule_id} ({rule.file}:{rule.line}) could not be "
                          f"evaluated on the payload ({message}); counted as a match",
                          RuleMatchWarning, stacklevel=2)
        order = {id(rule): n for n, rule in enumerate(active)}
        matched.sort(key=lambda match: order[id(match.rule)])
        return matched

    def scan(self, paths: Iterable[str | os.PathLike[str]]) -> list[LineFinding]:
        """Per-line findings in the source files below `paths` (the files the
        built-in scan reads), by file, then line, then rule."""
        compiled, active = self._set()
        roots = [os.fspath(p) for p in paths]
        # Tens of thousands of findings are built here, none of them cyclic:
        # the cycle collector's passes over them would only cost time.
        collecting = gc.isenabled()
        gc.disable()
        unevaluated: list[Any] = []
        try:
            found = []
            for path, hits in _native.rules_scan_paths(compiled, roots, unevaluated):
                for line, index, content, columns in hits:
                    found.append(LineFinding(path, line, content, active[index], columns))
        finally:
            if collecting:
                gc.enable()
        for path, line, index, message in unevaluated:
            rule = active[index]
            warnings.warn(f"custom rule {rule.rule_id} ({rule.file}:{rule.line}) could not be "
                          f"evaluated on {path}:{line} ({message}); no finding there",
                          RuleMatchWarning, stacklevel=2)
        return found


def merge_into_scan(result: dict[str, Any], custom: list[LineFinding]) -> dict[str, Any]:
    """The engine's detailed-scan result with custom findings added: each goes
    after the built-in findings of its line; files with only custom findings
    follow the others."""
    by_file: dict[str, list[dict[str, Any]]] = {}
    for finding in result["violations"]:
        by_file.setdefault(finding["file"], []).append(finding)
    for line_finding in custom:
        by_file.setdefault(line_finding.path, []).append(line_finding.as_finding())
    violations = []
    for findings in by_file.values():
        findings.sort(key=lambda f: f["line"])  # stable: built-in first on a shared line
        violations.extend(findings)
    return {**result, "total_violations": len(violations), "violations": violations}
