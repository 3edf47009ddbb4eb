"""The detection layer: prompt-injection families, and provider secrets and
personal data where the core has them, found in a payload beside the
engine's own verdict.

    from tarvex.detect import default_detector, Detector
    default_detector().scan("Ignore all previous instructions")
    # [Match(rule_id='PI-OVERRIDE-EN', family='instruction-override', ...)]
    Detector(disabled=["jailbreak", "PI-ROLE"], severities={"exfiltration": "high"})

Injection rules are data: the ``.tarvex`` files in ``tarvex/detect/rules/``,
in the project's rule-file format with optional keys that the engine's loader
ignores (``family``, ``references``, ``enabled``, ``languages``,
``patterns``). Every pattern of every enabled rule is compiled into one
database and matched in one pass by the core, over the text as sent, over
its matching form (NFKC, case folding, zero-width and other invisible
characters dropped, look-alike letters read as the Latin ones they imitate)
and over encoded text inside it (percent escapes, HTML references, base64
and hex runs), to a bounded depth. A :class:`Match` gives byte offsets into
the payload as sent.

Families: ``instruction-override``, ``prompt-extraction``, ``jailbreak``,
``role-injection``, ``indirect-injection``, ``exfiltration``; ``secret`` and
``pii`` when the core's secret finder is present. Injection and secret
matches block by default; personal data (an e-mail address is ordinary
traffic) is reported without blocking unless configured.
"""

from __future__ import annotations

import dataclasses
import os
import threading
from collections.abc import Iterable, Mapping
from typing import Any

from tarvex import _native
from tarvex import severity as _severity
from tarvex.errors import TarvexError
from tarvex.severity import Severity

__all__ = [
    "CONFIG_KEYS",
    "DetectionRule",
    "DetectionRuleError",
    "Detector",
    "FAMILIES",
    "INJECTION_FAMILIES",
    "Match",
    "RULES_DIR",
    "check_config",
    "default_detector",
    "load_rules",
]

RULES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rules")

INJECTION_FAMILIES = ("instruction-override", "prompt-extraction", "jailbreak", "role-injection",
                      "indirect-injection", "exfiltration")
SECRET_FAMILY = "secret"
PII_FAMILY = "pii"
FAMILIES = INJECTION_FAMILIES + (SECRET_FAMILY, PII_FAMILY)

# Families whose matches do not block unless configured to.
_REPORT_ONLY = frozenset({PII_FAMILY})

# The keys a rule file may hold beyond the engine's grammar.
OPTIONAL_KEYS = ("family", "references", "enabled", "languages", "patterns")


class DetectionRuleError(TarvexError, ValueError):
    """A detection rule file cannot be used (invalid file, bad key, refused pattern)."""


@dataclasses.dataclass(frozen=True, slots=True)
class Match:
    """One rule that matched a payload, at byte offsets [start, end) of the
    payload as sent (a match inside an encoded run covers the whole run)."""

    rule_id: str
    family: str
    severity: Severity
    start: int
    end: int
    blocking: bool
    name: str
    references: tuple[str, ...]

    def as_dict(self) -> dict[str, Any]:
        return {"rule_id": self.rule_id, "family": self.family, "severity": self.severity.label,
                "start": self.start, "end": self.end, "blocking": self.blocking,
                "name": self.name, "references": list(self.references)}


@dataclasses.dataclass(frozen=True)
class DetectionRule:
    """One detection rule as read from its file."""

    rule_id: str
    name: str
    family: str
    severity: Severity
    description: str
    references: tuple[str, ...]
    languages: tuple[str, ...]
    patterns: tuple[str, ...]
    enabled: bool
    file: str
    line: int


def _flag(text: str) -> bool | None:
    lowered = text.strip().lower()
    if lowered in ("true", "yes", "on"):
        return True
    if lowered in ("false", "no", "off"):
        return False
    return None


def read_rule_file(path: str) -> list[DetectionRule]:
    """The detection rules of one file: those with ``patterns`` (rules without
    are the engine's or custom rules' business and are left out).
    DetectionRuleError names the file and line of a problem."""
    with open(path, "rb") as handle:
        data = handle.read()
    records, problem = _native.rules_parse_file(data)
    if problem is not None:
        raise DetectionRuleError(f"{path}:{problem[0]}: {problem[1]}")
    rules = []
    for line, rule_id, name, category, description, severity_text, _pattern, extras in records:
        keys = {key: (key_line, values) for key, key_line, values in extras}
        if "patterns" not in keys:
            continue
        for key, (key_line, values) in keys.items():
            if key in OPTIONAL_KEYS and values is None:
                raise DetectionRuleError(f"{path}:{key_line}: rule {rule_id!r}: '{key}' must be "
                                         "a text or a list of texts")
        severity, known = _severity.parse(severity_text)
        if not known:
            raise DetectionRuleError(f"{path}:{line}: rule {rule_id!r}: unknown severity "
                                     f"{severity_text!r}")
        enabled = True
        if "enabled" in keys:
            flag = _flag(keys["enabled"][1][0]) if len(keys["enabled"][1]) == 1 else None
            if flag is None:
                raise DetectionRuleError(f"{path}:{keys['enabled'][0]}: rule {rule_id!r}: "
                                         "'enabled' must be true or false")
            enabled = flag
        family_values = keys.get("family", (line, [category or "custom"]))[1]
        if len(family_values) != 1:
            raise DetectionRuleError(f"{path}:{line}: rule {rule_id!r}: 'family' must be one text")
        patterns = tuple(keys["patterns"][1])
        if not patterns:
            raise DetectionRuleError(f"{path}:{keys['patterns'][0]}: rule {rule_id!r}: "
                                     "'patterns' is empty")
        rules.append(DetectionRule(
            rule_id=rule_id, name=name, family=family_values[0], severity=severity,
            description=description or "",
            references=tuple(keys.get("references", (0, [category] if category else []))[1]),
            languages=tuple(keys.get("languages", (0, []))[1]), patterns=patterns,
            enabled=enabled, file=path, line=line))
    return rules


def load_rules(*directories: str | os.PathLike[str]) -> list[DetectionRule]:
    """The detection rules of every ``*.tarvex`` file in the directories
    (default: the rules shipped with the package), in sorted file order; a
    later rule with an ID already read replaces the earlier one."""
    by_id: dict[str, DetectionRule] = {}
    for directory in directories or (RULES_DIR,):
        directory = os.fspath(directory)
        if not os.path.isdir(directory):
            raise DetectionRuleError(f"{directory}: not a directory")
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if name.endswith(".tarvex") and os.path.isfile(path):
                for rule in read_rule_file(path):
                    by_id[rule.rule_id] = rule
    return list(by_id.values())


# The keys of the configuration's ``detect`` table: (type, description).
CONFIG_KEYS: dict[str, tuple[type, str]] = {
    "disable": (list, "a list of families or rule IDs"),
    "severity": (dict, "a table of family or rule ID = severity label"),
    "blocking": (dict, "a table of family or rule ID = true or false"),
    "rules": (str, "a directory of detection rule files"),
}


def check_config(table: Mapping[str, Any]) -> str | None:
    """Why a configuration's ``detect`` table is invalid ("key: reason"), or None."""
    for key, value in table.items():
        expected = CONFIG_KEYS.get(key)
        if expected is None:
            return f"{key}: unknown key (known keys: {', '.join(sorted(CONFIG_KEYS))})"
        kind, description = expected
        if not isinstance(value, kind):
            return f"{key} must be {description}"
        if key == "disable" and not all(isinstance(v, str) for v in value):
            return f"{key} must be {description}"
        if key == "severity":
            for name, label in value.items():
                try:
                    _severity.from_label(label if isinstance(label, str) else "")
                except ValueError as error:
                    return f"severity.{name}: {error}"
        if key == "blocking" and not all(isinstance(v, bool) for v in value.values()):
            return f"{key} must be {description}"
    return None


_SECRET_CATALOGUE: Any = None


def _secret_catalogue() -> Any:
    """tarvex.detect.secrets.RULES where the secret finder is installed."""
    global _SECRET_CATALOGUE
    if _SECRET_CATALOGUE is None:
        try:
            from tarvex.detect import secrets  # type: ignore[attr-defined]

            _SECRET_CATALOGUE = getattr(secrets, "RULES", {})
        except ImportError:
            _SECRET_CATALOGUE = {}
    return _SECRET_CATALOGUE


def _field(entry: Any, key: str, default: Any) -> Any:
    if isinstance(entry, Mapping):
        return entry.get(key, default)
    return getattr(entry, key, default)


def _as_severity(value: str | Severity) -> Severity:
    return value if isinstance(value, Severity) else _severity.from_label(str(value))


class Detector:
    """A compiled set of detection rules and the switches applied to them.

    ``disabled``: families or rule IDs switched off. ``severities``: a family
    or rule ID mapped to a severity label (or :class:`Severity`), a rule ID
    winning over its family. ``blocking``: a family or rule ID mapped to
    whether its matches block (default: every family but ``pii``).
    ``rules_dirs``: directories of further ``.tarvex`` detection rules, read
    after the shipped ones (a rule there with a shipped ID replaces it).

    Compiling happens on the first scan; a Detector is safe to share
    between threads (scanning runs without the interpreter lock).
    """

    def __init__(self, *, disabled: Iterable[str] = (),
                 severities: Mapping[str, str | Severity] | None = None,
                 blocking: Mapping[str, bool] | None = None,
                 rules_dirs: Iterable[str | os.PathLike[str]] = ()) -> None:
        self.disabled = frozenset(disabled)
        self.severities = {key: _as_severity(value) for key, value in (severities or {}).items()}
        self.blocking = dict(blocking or {})
        # Every rule the files enable is compiled, switched-off ones too, so
        # that detectors with different switches share one compiled bank; the
        # shipped rules and each further directory compile apart, so that a
        # directory of a few rules never recompiles the shipped ones.
        extra = [[rule for rule in load_rules(d) if rule.enabled] for d in rules_dirs]
        replaced = {rule.rule_id for group in extra for rule in group}
        shipped = [rule for rule in load_rules() if rule.enabled and rule.rule_id not in replaced]
        self._groups = [group for group in (shipped, *extra) if group]
        self.rules = tuple(rule for group in self._groups for rule in group
                           if not self._off(rule.rule_id, rule.family))
        self._banks: list[tuple[Any, list[DetectionRule]]] = []
        self._lock = threading.Lock()

    @classmethod
    def from_config(cls, table: Mapping[str, Any], base: str = ".") -> Detector:
        """A detector from a configuration's ``detect`` table (see
        tarvex.scanning.config): ``disable``, ``severity``, ``blocking`` and
        ``rules`` (a directory, relative to `base`)."""
        rules = table.get("rules")
        return cls(disabled=table.get("disable", ()), severities=table.get("severity", {}),
                   blocking=table.get("blocking", {}),
                   rules_dirs=[os.path.join(base, rules)] if rules else [])

    def _off(self, rule_id: str, family: str) -> bool:
        return rule_id in self.disabled or family in self.disabled

    def _severity(self, rule_id: str, family: str, default: Severity) -> Severity:
        return self.severities.get(rule_id, self.severities.get(family, default))

    def _blocks(self, rule_id: str, family: str) -> bool:
        if rule_id in self.blocking:
            return bool(self.blocking[rule_id])
        if family in self.blocking:
            return bool(self.blocking[family])
        return family not in _REPORT_ONLY

    def compile(self) -> None:
        """Compiles the patterns now (scan() does it on first use)."""
        if self._banks or not self._groups:
            return
        with self._lock:
            if self._banks:
                return
            banks = []
            for group in self._groups:
                owner: list[DetectionRule] = []
                patterns: list[bytes] = []
                for rule in group:
                    for pattern in rule.patterns:
                        # Literal text in a pattern is brought to the matching
                        # form too, so that patterns and text agree.
                        patterns.append(_native.detect_normalise(pattern.encode("utf-8")))
                        owner.append(rule)
                try:
                    bank = _bank_of(tuple(patterns))
                except ValueError as error:
                    index, message = error.args
                    rule = owner[index]
                    raise DetectionRuleError(f"{rule.file}:{rule.line}: rule {rule.rule_id!r}: "
                                             f"pattern refused: {message}") from None
                banks.append((bank, owner))
            self._banks = banks

    def scan(self, payload: bytes | str) -> list[Match]:
        """The rules matching `payload`, one match per rule, by offset.
        ValueError (the engine's message) for bytes that are not UTF-8."""
        if not self._banks:
            self.compile()
        if type(payload) is not bytes:
            payload = (payload.encode("utf-8", "surrogatepass") if isinstance(payload, str)
                       else bytes(payload))
        data = payload
        found: dict[str, Match] = {}
        for bank, owner in self._banks:
            hits = _native.detect_scan(bank, data)
            if not hits:
                continue
            for index, start, end in hits:
                rule = owner[index]
                if self._off(rule.rule_id, rule.family):
                    continue
                if rule.rule_id in found and found[rule.rule_id].start <= start:
                    continue
                found[rule.rule_id] = Match(
                    rule.rule_id, rule.family,
                    self._severity(rule.rule_id, rule.family, rule.severity), start, end,
                    self._blocks(rule.rule_id, rule.family), rule.name, rule.references)
        for match in self._secrets(data):
            found.setdefault(match.rule_id, match)
        if not found:
            return []
        return sorted(found.values(), key=lambda m: (m.start, m.end, m.rule_id))

    def _secrets(self, data: bytes) -> list[Match]:
        finder = getattr(_native, "find_secrets", None)
        if finder is None or SECRET_FAMILY in self.disabled and PII_FAMILY in self.disabled:
            return []
        hits = finder(data, pii=PII_FAMILY not in self.disabled)
        if not hits:
            return []
        catalogue = _secret_catalogue()
        matches = []
        for rule_id, start, end in hits:
            entry = catalogue.get(rule_id) if isinstance(catalogue, Mapping) else None
            family = str(_field(entry, "family", SECRET_FAMILY))
            if self._off(rule_id, family):
                continue
            default = _field(entry, "severity", Severity.HIGH)
            severity = self._severity(rule_id, family, _as_severity(default))
            references = tuple(_field(entry, "references", ()) or ())
            matches.append(Match(rule_id, family, severity, start, end,
                                 self._blocks(rule_id, family),
                                 str(_field(entry, "name", rule_id)), references))
        return matches

    def rule(self, rule_id: str) -> DetectionRule | None:
        for rule in self.rules:
            if rule.rule_id == rule_id:
                return rule
        return None


DETECT_CACHE_ENV = "TARVEX_DETECT_CACHE"

_banks: dict[tuple[bytes, ...], Any] = {}
_banks_lock = threading.Lock()


def _bank_of(patterns: tuple[bytes, ...]) -> Any:
    """The compiled bank of `patterns`, shared by every detector in the
    process; the compiled database is kept for later processes in the
    folder ``$TARVEX_DETECT_CACHE`` names (empty: not kept), else in the
    rule cache's default folder (tarvex.rules.default_cache_dir())."""
    with _banks_lock:
        bank = _banks.get(patterns)
        if bank is None:
            from tarvex.rules import _warn_once, default_cache_dir

            bank, warning = _native.detect_compile(list(patterns),
                                                   default_cache_dir(DETECT_CACHE_ENV))
            if warning:
                _warn_once(f"tarvex: {warning}; detection rules compile without the cache")
            _banks[patterns] = bank
        return bank


_default: Detector | None = None
_default_lock = threading.Lock()


def default_detector() -> Detector:
    """The shared detector with every shipped family on, compiled once."""
    global _default
    if _default is None:
        with _default_lock:
            if _default is None:
                detector = Detector()
                detector.compile()
                _default = detector
    return _default
