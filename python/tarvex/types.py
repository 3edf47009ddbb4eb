"""The result types of ``TarvexEngine``'s methods, for type checkers.

Each method of the engine returns a plain ``dict`` (or a list of them); these
``TypedDict`` classes name their keys and value types, in the order in which
the engine inserts the keys, so that code can annotate what it keeps::

    from tarvex import TarvexEngine
    from tarvex.types import AuditVerdict

    def audit(engine: TarvexEngine, body: bytes) -> AuditVerdict:
        return engine.audit_payload(body)

The engine's type stubs (``tarvex_core_rs-stubs``) use these same classes, so
what an editor shows for a method's result and what a program imports from
here never differ. At run time they are ordinary ``dict`` subclasses for
annotations only: the engine returns plain dictionaries.
"""

from __future__ import annotations

from typing import TypedDict

__all__ = [
    "AsyncAuditVerdict",
    "AuditVerdict",
    "DetailedScan",
    "HealingPayload",
    "KeyPair",
    "RulesLoaded",
    "ScanFinding",
    "ScanTotals",
    "StatutoryMapping",
]


class AuditVerdict(TypedDict):
    """Verdict of ``audit_payload``."""

    is_compliant: bool
    """True when no audit gate fired."""
    rule_version: str
    """The engine's rule version, "6.0.0"."""
    violations: list[str]
    """Violation messages of the gates that fired, in gate order."""
    matched_rule_ids: list[str]
    """Rule IDs of the same gates, in the same order, repeats kept."""
    risk_score: float
    """0.0 to 10.0, one decimal place."""
    risk_level: str
    """"LOW", "MEDIUM", "HIGH" or "CRITICAL"."""
    execution_microsec: int
    """Whole microseconds that the matching took."""


class AsyncAuditVerdict(TypedDict):
    """Verdict that the future of ``audit_payload_async`` resolves to.

    The same as :class:`AuditVerdict` for the same payload, without
    ``matched_rule_ids``. A failure of the matching on the worker gives
    ``is_compliant`` False, ``violations`` ["ENGINE_EXECUTION_PANIC"],
    ``risk_score`` 3.3, ``risk_level`` "CRITICAL" and ``execution_microsec`` 0.
    """

    is_compliant: bool
    rule_version: str
    violations: list[str]
    risk_score: float
    risk_level: str
    execution_microsec: int


class ScanTotals(TypedDict):
    """Result of ``scan_directory``: the source files read below a directory."""

    total_files_scanned: int
    total_lines_scanned: int
    scan_latency_microsec: int


class ScanFinding(TypedDict):
    """One matching line of ``scan_directory_detailed``."""

    file: str
    """The file's path as text (invalid UTF-8 replaced by U+FFFD)."""
    line: int
    """Line number, from 1."""
    line_content: str
    """The line, without its line end."""
    name: str
    """Gate name of the highest matched pattern."""
    aggregated_rule_ids: str
    """Rule IDs of the matched patterns, without repeats, joined by ", "."""
    statutory_references: str
    """Their statutory references, without repeats, joined by ", "."""
    severity: str
    """Always "error"."""


class DetailedScan(ScanTotals):
    """Result of ``scan_directory_detailed``: the totals, then every finding."""

    total_violations: int
    violations: list[ScanFinding]


class RulesLoaded(TypedDict):
    """Result of ``load_rules_from_dir``: an inventory of the rule files' rules."""

    total_rules_loaded: int
    rule_ids: list[str]
    """Each distinct rule ID once, in no defined order."""


class StatutoryMapping(TypedDict):
    """One statutory reference of a rule ID (``get_statutory_mappings``)."""

    rule_id: str
    framework_id: str
    statute_title: str
    primary_article: str
    jurisdiction: str
    penalty_level: str


class HealingPayload(TypedDict):
    """Result of ``generate_healing_payload``."""

    status: str
    """Always "BLOCKED_BY_TARVEX"."""
    violation_id: str
    rule_name: str
    severity: str
    reroute_directive: str
    statutory_reference: str


class KeyPair(TypedDict):
    """Result of ``generate_keypair``.

    The key names are the engine's own, but the values are not PEM: both keys
    are bare lower-case hexadecimal (64 characters, the 32-byte Ed25519 seed
    and public key), and the fingerprint is "sha256:" and 64 hex characters.
    """

    private_key_pem: str
    public_key_pem: str
    fingerprint: str
