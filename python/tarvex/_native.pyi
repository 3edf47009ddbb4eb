"""Native entry points of the tarvex package beside the engine.

Loaded from the engine's shared library by ``import tarvex``; reach it as
``from tarvex import _native``. Nothing here touches the current directory.
"""

from collections.abc import Sequence
from typing import Any, Callable, Final, Protocol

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

class _FindingsRequest(Protocol):
    """What make_findings reads (tarvex.scanning.records.Request)."""

    # (path, repo_path, built-in matches, custom hits, changed line ranges) per file
    files: list[tuple[str, bytes, object, object, list[tuple[int, int]] | None]]
    kinds: list[tuple[str, str, str, str, str, str, int, bool]]
    secret_kind: int
    secret_filter: bool
    compensated_sum: bool
    min_severity: int
    baseline: dict[str, int] | None
    unchanged_reason: str
    files_scanned: int
    lines_scanned: int
    filtered: list[tuple[str, int]]
    skipped: list[tuple[str, int]]

def make_findings(request: _FindingsRequest, /) -> object:
    """The scan's findings, made from the files' matching lines and the run's tables:
    an opaque handle for findings_counts, findings_records and findings_json."""

def findings_counts(
    findings: object, /
) -> tuple[int, int, dict[str, int], list[tuple[int, int, int]]]:
    """(reported, suppressed, filtered by reason, [(severity rank, kind index, count)]
    of the reported findings)."""

def findings_records(
    findings: object, start: int, stop: int, /
) -> list[tuple[int, int, int, str, str, int, str | None, int | None, int | None, int | None]]:
    """Findings start to stop (excluded) in report order: (file, kind, line, content,
    redacted, severity, suppressed, lead, column, end_column)."""

def findings_fingerprints(findings: object, start: int, stop: int, /) -> list[str]:
    """The fingerprints of findings start to stop (excluded)."""

def findings_json(
    findings: object, version: str, redact: bool, show_suppressed: bool, fd: int = -1
) -> bytes | None:
    """The JSON report of the findings (bytes, or written to the file descriptor fd)."""

def audit(payload_bytes: bytes, /) -> dict[str, object]:
    """The engine's verdict on a payload, without an engine."""

def rule_ids(gov_dir: str, /) -> list[str]:
    """IDs of the rules loaded from the .tarvex files below gov_dir."""

# Custom rule sets (tarvex.rules is the API built on these).

_Span = tuple[int, int]
# (where, line, rule, message) of a rule that could not be evaluated: where is None,
# a file index (rules_scan_files) or a path (rules_scan_paths); line 0 for a payload.
_Unevaluated = tuple[int | str | None, int, int, str]

_Extra = tuple[str, int, list[str] | None]

def rules_parse_file(
    data: bytes
) -> tuple[
    list[tuple[int, str, str, str | None, str | None, str, str | None, list[_Extra]]],
    tuple[int, str] | None,
]:
    """The rules of one rule file (line, id, name, category, description, severity,
    runtime_pattern, extras) and, if the file is invalid, (line, reason); extras are
    the keys beyond the engine's grammar as (key, line, texts or None)."""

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

def audit_json_lines(
    in_fd: int,
    out_fd: int,
    steps: list[str | int | None],
    /,
    threads: int = 0,
    progress: Callable[[int, int, int], object] | None = None,
    block_bytes: int = 0,
    csv_column: int = -1,
    csv_column_name: str = "",
) -> dict[str, Any]:
    """Audits the field `steps` selects in every line of a JSON-lines file (or
    the cell at `csv_column` of every row of a CSV file) and writes one
    verdict line per row to `out_fd`; returns the totals."""

def notebook_code(data: bytes, /) -> tuple[str, list[int]] | None:
    """The code lines of a notebook joined by newlines, and the file line of
    each; None when the data is not read as a notebook."""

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

def journal_pending(path: str, /) -> list[tuple[str, str, str, str]]: ...
def journal_append(path: str, records: Sequence[tuple[str, str, str, str]], /) -> None: ...
def journal_mark_synced_through(path: str, entry_id: str, /) -> int: ...
def trail_commit(fd: int, path: str, records: Sequence[tuple[str, str, str, str]], /) -> None: ...
def trail_blocks(
    items: Sequence[tuple[str, int, object, bytes]],
    last_seq: int,
    last_chain: str,
    algorithm: str,
    secret: str,
    digest_key: bytes,
    sign_each: bool,
    /,
) -> tuple[bytes, list[tuple[str, str, str | None]]]: ...

# The detection layer (tarvex.detect is the API built on these).

def detect_compile(patterns: list[bytes], cache_dir: str | None = None, /) -> tuple[object, str]:
    """The compiled bank of detection patterns and why the cache could not be used
    ("" when it could); ValueError((index, message)) when a pattern is refused."""

def detect_scan(bank: object, payload: bytes, /) -> list[tuple[int, int, int]]:
    """(pattern, start, end) per matching pattern, as byte offsets into the payload."""

def detect_normalise(text: bytes, /) -> bytes:
    """The matching form of a UTF-8 text."""
