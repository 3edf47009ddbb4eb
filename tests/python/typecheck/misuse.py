"""Mistakes that mypy --strict must catch. Each line that must be reported
carries a comment "E:" with a fragment of the expected message; no other line
may be reported."""

from __future__ import annotations

from tarvex import TarvexEngine, _native
from tarvex.types import AuditVerdict

engine = TarvexEngine()

engine.audit_payload("text, not bytes")  # E: incompatible type "str"; expected "bytes"
engine.scan_directory(b"/srv")  # E: incompatible type "bytes"; expected "str"
engine.load_rules_from_dir()  # E: Missing positional argument "gov_dir"


async def wrong_async() -> None:
    future = engine.audit_payload_async(b"payload")
    future["is_compliant"]  # E: Value of type "Future[AsyncAuditVerdict]" is not indexable
    verdict = await future
    verdict["matched_rule_ids"]  # E: TypedDict "AsyncAuditVerdict" has no key "matched_rule_ids"
    as_sync: AuditVerdict = await engine.audit_payload_async(b"")  # E: Incompatible types in assignment


engine.sign_ed25519("hash")  # E: Missing positional argument "private_key_hex"
engine.generate_keypair()["private_key_hex"]  # E: TypedDict "KeyPair" has no key "private_key_hex"
signature: str = engine.sign_chain_hash("hash", "key")  # E: Incompatible types in assignment
engine.get_statutory_mappings("SEC-001")[0]["article"]  # E: TypedDict "StatutoryMapping" has no key "article"
_native.RULE_VERSION + 1  # E: Unsupported operand types
