"""Type information for the tarvex_core_rs extension module.

The result types are those of ``tarvex.types`` (shipped in the same
distribution), imported here so that there is one definition of each.

Errors common to every method, not repeated below:

- ``TypeError`` when binding or converting arguments: "TarvexEngine.<method>()
  takes <n> positional arguments but <m> were given", "... got an unexpected
  keyword argument '<k>'", "... got multiple values for argument '<a>'",
  "... missing <k> required positional argument(s): '<a>'", "argument '<a>':
  '<type>' object cannot be converted to 'PyString'" (or 'PyBytes'), and
  "'<type>' object cannot be converted to 'TarvexEngine'" for a wrong ``self``.
- ``UnicodeEncodeError`` for a ``str`` argument holding a lone surrogate.
- ``MemoryError`` when memory runs out.
- ``tarvex_core_rs.TarvexInternalError`` for a broken internal invariant. It
  derives from ``BaseException``, not ``Exception``, so ``except Exception``
  does not catch it; it is not an attribute of the module. A line naming the
  thread and source location is written to standard error; the engine stays
  usable.
"""

import asyncio
from typing import final

from tarvex.types import (
    AsyncAuditVerdict,
    AuditVerdict,
    DetailedScan,
    HealingPayload,
    KeyPair,
    RulesLoaded,
    ScanTotals,
    StatutoryMapping,
)

__all__ = ["TarvexEngine"]

@final
class TarvexEngine:
    """The core governance engine."""

    def __new__(cls) -> TarvexEngine:
        """Build an engine.

        Takes no arguments. Creates the working directory ``./.tarvex``
        relative to the current directory (failures ignored: an existing
        directory, a file of that name or a read-only directory still give an
        engine) and reads the mitigation file
        ``tarvex/governance/mitigation.tarvex`` once, if present and valid.
        The engine's state never changes afterwards; the journal, rule files
        and source trees are read anew by each call that needs them.

        Raises:
            TypeError: "TarvexEngine.__new__() takes 0 positional arguments
                but 1 was given" or "TarvexEngine.__new__() got an unexpected
                keyword argument '<k>'". Nothing is built.
            ValueError: "Invalid RegexSet compilation: " + the compiler's
                error (not met with the built-in patterns).
        """

    def scan_directory_detailed(self, dir_path: str) -> DetailedScan:
        """Report every line of a source tree that matches a built-in pattern.

        Args:
            dir_path: the root directory, absolute or relative to the current
                directory; taken as is (no ``~`` expansion). Must be ``str``:
                a ``pathlib.Path`` or ``bytes`` raises TypeError.

        Returns:
            The totals of ``scan_directory`` (same file and line counts),
            then ``total_violations`` and ``violations``: one finding per
            matching line, by file in walk order and by line number within a
            file. Paths containing ".git", ".tarvex", "node_modules",
            "__pycache__" or "target" are not collected, nor files without a
            source extension. A missing, unreadable or empty root gives zeros
            and an empty list; unreadable or non-UTF-8 files are skipped.

        Raises:
            TypeError: ``dir_path`` missing or not ``str``.
        """

    def generate_keypair(self) -> KeyPair:
        """Generate a fresh Ed25519 key pair from the system's random source.

        Returns:
            ``private_key_pem``, ``public_key_pem`` and ``fingerprint``. Despite
            the key names the values are not PEM: both keys are 64 lower-case
            hexadecimal characters (the 32-byte seed and the 32-byte public
            key), and the fingerprint is "sha256:" + the 64-character hex
            SHA-256 digest of the raw public key. Keep the private key secret.

        Raises:
            tarvex_core_rs.TarvexInternalError: the random source failed.
        """

    def sign_ed25519(self, chain_hash: str, private_key_hex: str) -> str | None:
        """Sign a chain hash with an Ed25519 private key (pure Ed25519, deterministic).

        Args:
            chain_hash: the message; its UTF-8 bytes are signed as passed
                (never hex-decoded or trimmed).
            private_key_hex: the 32-byte seed as 64 hex characters, any case
                (``private_key_pem`` of ``generate_keypair``).

        Returns:
            The 64-byte signature as 128 lower-case hex characters, or None
            for an empty chain hash or a key that is not exactly 64 hex
            digits (no "0x", no blanks). Never raises for content.
        """

    def verify_ed25519(self, chain_hash: str, signature_hex: str, public_key_hex: str) -> bool:
        """Check an Ed25519 signature of a chain hash.

        Args:
            chain_hash: the signed message, as passed to ``sign_ed25519``.
            signature_hex: 128 hex characters, any case.
            public_key_hex: 64 hex characters, any case (``public_key_pem``
                of ``generate_keypair``).

        Returns:
            True when the signature is valid; False for a bad signature, any
            malformed, empty or wrong-length argument, or a public key that
            is not a curve point. Never raises for content.
        """

    def generate_healing_payload(
        self, rule_id: str, default_name: str, severity: str, statute_ref: str
    ) -> HealingPayload:
        """Build the blocked-status payload to hand back to an agent for a rule.

        Args:
            rule_id: looked up exactly (case-sensitive) in the mitigation
                file read when the engine was built.
            default_name: the rule name used when the file has no entry.
            severity: copied unchanged.
            statute_ref: copied unchanged.

        Returns:
            ``status`` "BLOCKED_BY_TARVEX", ``violation_id`` (the rule ID),
            ``rule_name`` (the file's name, else ``default_name``),
            ``severity``, ``reroute_directive`` (the file's remediation
            trimmed, else "Sanitize and enforce structural boundaries for rule
            <rule_id>.") and ``statutory_reference``.
        """

    def load_rules_from_dir(self, gov_dir: str) -> RulesLoaded:
        """Inventory the ``.tarvex`` rule files below a directory.

        Reads every file with the extension ``.tarvex`` (lower case) at any
        depth, hidden directories included, and counts the distinct rule IDs
        of the valid ones. The rules are only inventoried: they do not change
        what the audit or the scans report. A file that is not valid YAML,
        lacks a required key ("namespace", "version", "rules"; per rule "id",
        "name", "severity") or repeats one contributes nothing, silently.

        Args:
            gov_dir: the directory; must be ``str``.

        Returns:
            ``total_rules_loaded`` and ``rule_ids`` (each ID once, in no
            defined order). A missing or unreadable directory gives 0 and [].
        """

    def audit_payload(self, payload_bytes: bytes) -> AuditVerdict:
        """Audit a payload synchronously against the built-in gates.

        Args:
            payload_bytes: the payload, ``bytes`` (or a subclass) holding
                UTF-8; read in place without a copy. ``str``, ``bytearray``
                and ``memoryview`` raise TypeError.

        Returns:
            The verdict: ``is_compliant``, ``rule_version``, ``violations``
            (messages of the gates that fired, in gate order),
            ``matched_rule_ids`` (their rule IDs, repeats kept),
            ``risk_score``, ``risk_level`` and ``execution_microsec``.

        Raises:
            ValueError: "Invalid UTF-8 payload: invalid utf-8 sequence of <n>
                bytes from index <i>" or "Invalid UTF-8 payload: incomplete
                utf-8 byte sequence from index <i>".
        """

    def audit_payload_async(self, payload_bytes: bytes) -> asyncio.Future[AsyncAuditVerdict]:
        """Audit a payload on a worker thread, off the event loop.

        Must be called while an asyncio event loop runs in this thread (from a
        coroutine or a callback of it); await the future it returns::

            async def main() -> None:
                verdict = await engine.audit_payload_async(b"...")

            asyncio.run(main())

        Args:
            payload_bytes: as for ``audit_payload``.

        Returns:
            A future of the running loop. Its verdict is the synchronous one
            without ``matched_rule_ids``: ``is_compliant``, ``rule_version``,
            ``violations``, ``risk_score``, ``risk_level``,
            ``execution_microsec``. A failure of the matching gives the
            verdict ``violations`` ["ENGINE_EXECUTION_PANIC"] instead of an
            exception. Cancelling the future drops the result; the matching
            itself runs to its end.

        Raises:
            ValueError: "Invalid UTF-8 payload: " + the decoder's description,
                checked first, even with no loop running.
            RuntimeError: no event loop runs in this thread (asyncio's own
                "no running event loop"), or "cannot start an asynchronous
                audit after interpreter shutdown".

        The future itself may end with ``tarvex_async_bridge.AsyncTaskError``
        (an ``Exception``), "asynchronous audit task failed: <reason>", when
        the task fails inside the engine outside the matching.
        """

    def queue_dac_block(self, entry_id: str, timestamp: str, chain_hash: str, signature: str) -> bool:
        """Append a signed DAC block to the offline journal ``.tarvex/ledger.journal``.

        The four texts are stored verbatim as one JSON line, relative to the
        current directory at the time of the call; nothing is validated.

        Returns:
            True.

        Raises:
            OSError: "Failed to write ledger journal: <reason> (os error <n>)";
                the subclass follows the error number (FileNotFoundError when
                ``.tarvex`` is missing, PermissionError, ...) and ``errno`` is
                set. Nothing is written when the journal cannot be opened.
        """

    def get_pending_ledger_count(self) -> int:
        """Count the journal records not yet marked synchronised.

        Returns:
            The number of pending records; 0 when the journal is missing or
            unreadable. Lines that are not records are not counted. Never
            raises for the journal's sake.
        """

    def flush_offline_queue(self) -> int:
        """Mark every pending journal record synchronised.

        Rewrites the journal with the pending records marked synchronised;
        records synchronised by an earlier flush, and lines that are not
        records, are removed.

        Returns:
            The number of records marked.

        Raises:
            OSError: "Failed to flush ledger queue: <reason> (os error <n>)",
                subclass and ``errno`` as for ``queue_dac_block``. The journal
                is left unchanged.
        """

    def scan_directory(self, dir_path: str) -> ScanTotals:
        """Count the source files below a directory and their lines, in parallel.

        Args:
            dir_path: as for ``scan_directory_detailed``.

        Returns:
            ``total_files_scanned`` (files read, empty ones included),
            ``total_lines_scanned`` and ``scan_latency_microsec``. A missing
            root gives zeros; unreadable or non-UTF-8 files are skipped.

        Raises:
            TypeError: ``dir_path`` missing or not ``str``.
        """

    def sign_chain_hash(self, chain_hash: str, secret_key: str) -> str | None:
        """Sign a chain hash with HMAC-SHA256 under a shared secret.

        Args:
            chain_hash: the message; its UTF-8 bytes as passed.
            secret_key: the key; its UTF-8 bytes (not hex-decoded).

        Returns:
            The tag as 64 lower-case hex characters, or None when either
            argument is empty. Never raises for content.
        """

    def verify_chain_hash(self, chain_hash: str, signature: str, secret_key: str) -> bool:
        """Check an HMAC-SHA256 signature of a chain hash in constant time.

        Returns:
            True only for exactly the 64 lower-case hex characters that
            ``sign_chain_hash`` gives (upper case or blanks do not verify);
            False when any argument is empty. Never raises for content.
        """

    def get_statutory_mappings(self, rule_id: str) -> list[StatutoryMapping]:
        """Look up the statutory references of a rule ID in the built-in table.

        Args:
            rule_id: compared exactly (case-sensitive, not trimmed).

        Returns:
            One mapping per reference, in stored order; an empty list for a
            rule ID the table lacks (not an error).
        """

    def version(self) -> str:
        """The engine's rule version, "6.0.0"."""
