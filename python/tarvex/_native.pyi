"""Native entry points of the tarvex package beside the engine.

Loaded from the engine's shared library by ``import tarvex``; reach it as
``from tarvex import _native``. Nothing here touches the current directory.
"""

from typing import Callable, Final

RULE_VERSION: Final[str]
"""The engine's rule version, "6.0.0"."""

BUILTIN_PATTERNS: Final[tuple[tuple[str, str, str, str], ...]]
"""By pattern index: (rule_id, statutory_reference, gate_name, pattern)."""

AUDIT_GATES: Final[tuple[tuple[int, str, str], ...]]
"""The audit's gates in order: (pattern_index, rule_id, violation_message)."""

STATUTORY_MAPPINGS: Final[tuple[tuple[str, str, str, str, str, str], ...]]
"""(rule_id, framework_id, statute_title, primary_article, jurisdiction,
penalty_level); the rows of one rule ID are consecutive, in stored order."""

def pattern_set_origin() -> str:
    """Where the pattern databases came from: "embedded (TIER)" or "compiled"."""

def scan_routines() -> str:
    """Which Vectorscan scan routines this process runs: "native", or the level taken where those failed the start-up check."""

# The CI scanner's matching and verdicts (tarvex.scanning and the command use these).

_LineMatch = tuple[int, int, str]  # (line, mask of built-in patterns, trimmed line)

def scan_files(paths: list[bytes], /) -> list[tuple[int, list[_LineMatch]] | None]:
    """(lines scanned, matching lines) of each file, in order; None for a file not
    read as UTF-8 text."""

def scan_text(text: bytes | str, /) -> tuple[int, list[_LineMatch]]:
    """Lines scanned and matching lines of text in memory (bytes read lossily as
    UTF-8)."""

def select_tree(
    root: bytes,
    prefix: bytes,
    ignore_files: list[tuple[bytes, bytes]],
    includes: list[bytes],
    excludes: list[bytes],
    use_ignore_files: bool,
    text_extensions: list[bytes],
    text_names: list[bytes],
    scan: int = False,
    /,
) -> tuple[object, ...]:
    """(files, deep_files, skipped[, records]): the files below directory root that a
    scan reads, the files too deep for the system as (directory, name), counts of the
    entries left out by reason, and with scan, scan_files' record for each of files,
    each file read as soon as its directory is listed. With scan=2 the records stay
    native: records is (handle, line counts or None, bytes of 1 for files with matching
    lines)."""

def scan_record(
    handle: object, index: int, /
) -> tuple[int, list[tuple[int, int, str, int]]] | None:
    """scan_files' entry for one file of the records select_tree kept natively, each
    line with the code points trimmed off its start."""

def render_json(
    files: list[
        tuple[str, bytes, object, list[tuple[int, int, str, list[tuple[int, int]]]] | None]
    ],
    kinds: list[tuple[str, str, str, str, str, str, int, bool]],
    secret_kind: int,
    secret_filter: bool,
    redact: bool,
    show_suppressed: bool,
    compensated_sum: bool,
    min_severity: int,
    baseline: dict[str, int] | None,
    version: str,
    files_scanned: int,
    lines_scanned: int,
    filtered: list[tuple[str, int]],
    skipped: list[tuple[str, int]],
    secret_check: Callable[[str], tuple[list[tuple[int, int]], bool, bool]],
    fd: int = -1,
) -> tuple[bytes | None, int, int, dict[str, int], list[tuple[int, int, int]]]:
    """The scan's JSON report rendered in the core from the files' matching lines
    (bytes, or written to the file descriptor fd), with the counts of reported,
    suppressed and filtered findings and the reported ones by (severity, kind index)."""

def audit(payload_bytes: bytes, /) -> dict[str, object]:
    """The engine's verdict on a payload, without an engine."""

def rule_ids(gov_dir: str, /) -> list[str]:
    """IDs of the rules loaded from the .tarvex files below gov_dir."""

# Custom rule sets (tarvex.rules is the API built on these).

_Span = tuple[int, int]
# (where, line, rule, message) of a rule that could not be evaluated: where is None,
# a file index (rules_scan_files) or a path (rules_scan_paths); line 0 for a payload.
_Unevaluated = tuple[int | str | None, int, int, str]

def rules_parse_file(
    data: bytes
) -> tuple[
    list[tuple[int, str, str, str | None, str | None, str, str | None]], tuple[int, str] | None
]:
    """The rules of one rule file (line, id, name, category, description, severity,
    runtime_pattern) and, if the file is invalid, (line, reason)."""

def rules_check_pattern(pattern: bytes) -> tuple[str, int] | None:
    """(message, position in characters) when the pattern is refused, else None."""

def rules_check_patterns(patterns: list[bytes]) -> list[tuple[str, int] | None]:
    """rules_check_pattern for each pattern, checked in parallel."""

def rules_compile(
    patterns: list[bytes], cache_dir: str | None, group_size: int
) -> tuple[object, tuple[bool, ...], tuple[int, int, str | None]]:
    """(set, prefiltered per rule, (groups, groups loaded from the cache, cache warning)).
    ValueError([(index, message, position), ...]) when patterns are refused."""

def rules_match(
    set: object, payload: bytes, unevaluated: list[_Unevaluated] | None = None
) -> list[int]:
    """Indices of the rules matching anywhere in the payload. With `unevaluated`, a
    rule PCRE2 cannot evaluate (its match limit) is appended there as (None, 0, rule,
    message) and counts as no match; without, it raises RuntimeError."""

def rules_match_lines(
    set: object, text: bytes, unevaluated: list[_Unevaluated] | None = None
) -> list[tuple[int, int, int, int, list[_Span]]]:
    """(line, rule, line_begin, line_end, [(start, end), ...]) as byte offsets in text."""

def rules_scan_files(
    set: object, paths: list[bytes], unevaluated: list[_Unevaluated] | None = None
) -> list[list[tuple[int, int, str, list[_Span], int]] | None]:
    """rules_scan_paths' hits for each of the files, in order, each with the code
    points trimmed off its line's start; None for a file that cannot be read or is
    not UTF-8."""

def rules_scan_paths(
    set: object, paths: list[str], unevaluated: list[_Unevaluated] | None = None
) -> list[tuple[str, list[tuple[int, int, str, list[_Span]]]]]:
    """Per file with findings: (path, [(line, rule, trimmed line, [(start_column,
    end_column), ...])]), columns 1-based in code points, end exclusive."""

# Batch audits (tarvex.batch is the API built on this).

def audit_batch(
    payloads: object, /, threads: int = 0, arrow: bool = True
) -> list[tuple[object, object] | dict[str, list[object]]]:
    """The verdicts of many payloads, one chunk per input array: with `arrow`, a
    (schema capsule, array capsule) pair; otherwise a dict of lists by column."""

# The audit of a request body in chunks, off the event loop (tarvex.guard).

def json_joined(data: bytes, /) -> bytes | None:
    """data, a NUL and the string values (not the keys) of the JSON object or array it
    holds joined end to end; None when it is no such document without escapes or has
    fewer than two string values."""

def audit_body(
    chunks: list[bytes] | tuple[bytes, ...], /, *, keep: bool = False
) -> tuple[dict[str, object] | None, bytes | None, bytes | None]:
    """(verdict, body, strings): the synchronous audit's verdict of the joined
    body followed by its decoded JSON strings, with the interpreter lock
    released; body and strings only with `keep`; (None, None, None) when the
    body has escapes that the JSON reader refuses. ValueError when not UTF-8."""

# --- signatures ---

def verify_ed25519_many(
    messages: list[str], signatures: list[str], public_key_hex: str
) -> list[bool]: ...

# Provider-format secrets and personal data (tarvex.detect.secrets describes the rules).

SECRET_RULES: Final[tuple[tuple[str, str, str, str, tuple[str, ...], str], ...]]
"""By rule: (rule_id, name, family, severity, references, description); family is
"secret" or "pii", severity a tarvex.severity label."""

def find_secrets(data: bytes, *, pii: bool = True) -> list[tuple[str, int, int]]:
    """(rule_id, start, end) of each provider-format secret (and, with `pii`, each
    piece of personal data) in the UTF-8 data, as byte offsets, in increasing start
    order; overlapping matches are reported once. ValueError with the engine's
    message when data is not UTF-8."""
