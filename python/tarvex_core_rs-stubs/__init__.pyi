"""Type information for the tarvex_core_rs extension module."""

import asyncio
from typing import TypedDict, final

__all__ = ["TarvexEngine"]

class _AuditVerdict(TypedDict):
    is_compliant: bool
    rule_version: str
    violations: list[str]
    matched_rule_ids: list[str]
    risk_score: float
    risk_level: str
    execution_microsec: int

class _AsyncAuditVerdict(TypedDict):
    is_compliant: bool
    rule_version: str
    violations: list[str]
    risk_score: float
    risk_level: str
    execution_microsec: int

class _ScanTotals(TypedDict):
    total_files_scanned: int
    total_lines_scanned: int
    scan_latency_microsec: int

class _ScanFinding(TypedDict):
    file: str
    line: int
    line_content: str
    name: str
    aggregated_rule_ids: str
    statutory_references: str
    severity: str

class _DetailedScan(TypedDict):
    total_files_scanned: int
    total_lines_scanned: int
    scan_latency_microsec: int
    total_violations: int
    violations: list[_ScanFinding]

class _RulesLoaded(TypedDict):
    total_rules_loaded: int
    rule_ids: list[str]

class _StatutoryMapping(TypedDict):
    rule_id: str
    framework_id: str
    statute_title: str
    primary_article: str
    jurisdiction: str
    penalty_level: str

class _HealingPayload(TypedDict):
    status: str
    violation_id: str
    rule_name: str
    severity: str
    reroute_directive: str
    statutory_reference: str

class _KeyPair(TypedDict):
    private_key_pem: str
    public_key_pem: str
    fingerprint: str

@final
class TarvexEngine:
    """The core governance engine."""

    def __new__(cls) -> TarvexEngine: ...
    def scan_directory_detailed(self, dir_path: str) -> _DetailedScan: ...
    def generate_keypair(self) -> _KeyPair: ...
    def sign_ed25519(self, chain_hash: str, private_key_hex: str) -> str | None: ...
    def verify_ed25519(self, chain_hash: str, signature_hex: str, public_key_hex: str) -> bool: ...
    def generate_healing_payload(
        self, rule_id: str, default_name: str, severity: str, statute_ref: str
    ) -> _HealingPayload: ...
    def load_rules_from_dir(self, gov_dir: str) -> _RulesLoaded: ...
    def audit_payload(self, payload_bytes: bytes) -> _AuditVerdict: ...
    def audit_payload_async(self, payload_bytes: bytes) -> asyncio.Future[_AsyncAuditVerdict]: ...
    def queue_dac_block(self, entry_id: str, timestamp: str, chain_hash: str, signature: str) -> bool: ...
    def get_pending_ledger_count(self) -> int: ...
    def flush_offline_queue(self) -> int: ...
    def scan_directory(self, dir_path: str) -> _ScanTotals: ...
    def sign_chain_hash(self, chain_hash: str, secret_key: str) -> str | None: ...
    def verify_chain_hash(self, chain_hash: str, signature: str, secret_key: str) -> bool: ...
    def get_statutory_mappings(self, rule_id: str) -> list[_StatutoryMapping]: ...
    def version(self) -> str: ...
