"""Upload requests and the trail lines they carry: checked, then stored.

A service signs each upload with its Ed25519 key over
:func:`request_message` (method, path, time, nonce and the SHA-256 of the
body). :func:`check_request` refuses a wrong key or signature and a time
outside the window, :func:`record_nonce` a nonce already seen; :class:`Checked`
checks what needs no database (each line's form, chain hash and signature)
and :func:`ingest` then reads
the body as trail lines (blocks and seals exactly as the trail writes them)
and verifies only what is past the service's verified head:

* a block must match its chain hash and follow the head (sequence number and
  previous chain hash); its signature, when it carries one, must verify;
* a block the hub already holds is skipped when identical, and is a fork
  (an alert, never an overwrite) when it differs;
* a seal must match the blocks it lists, which must be blocks of this
  service, and its signature must verify; the blocks it lists become signed.

The first problem ends the upload: what came before it is stored, nothing
past it, an alert is recorded and the answer names the problem (409). All
of it happens in one transaction with the service's row locked, so two hubs
sharing one database never interleave one service's uploads.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import re
import time
from typing import TYPE_CHECKING, Any

from tarvex import trail as trail_format
from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from collections.abc import Callable, Mapping

    from tarvex.hub.storage import Cursor, Store

UPLOAD_LABEL = "tarvex hub upload"
WINDOW_SECONDS = 300
MAX_BODY = 8 * 1024 * 1024
_NONCE = re.compile(r"[0-9a-f]{32,64}")
_HEX64 = re.compile(r"[0-9a-f]{64}")
_SERVICE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")


def valid_service_name(name: str) -> bool:
    return _SERVICE.fullmatch(name) is not None


def request_message(method: str, path: str, timestamp: str, nonce: str, body: bytes) -> str:
    """What an upload's signature covers."""
    digest = hashlib.sha256(body).hexdigest()
    return f"{UPLOAD_LABEL}\n{method.upper()}\n{path}\n{timestamp}\n{nonce}\n{digest}"


def _now_iso() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")


class Refused(TarvexError):
    """An upload the hub will not take: the HTTP status and a sentence."""

    def __init__(self, status: int, message: str, **extra: Any) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.extra = extra


def check_request(public_key: str, verify: Callable[[list[tuple[str, str]], str], list[bool]],
                  *, method: str, path: str,
                  headers: Mapping[str, str], body: bytes, now: float | None = None) -> str:
    """The request's nonce when it is signed by ``public_key`` inside the time
    window; :class:`Refused` (401) if not. Needs no database: the replay
    check is :func:`record_nonce`, in the storing transaction."""
    now = time.time() if now is None else now
    stamp = headers.get("x-tarvex-time", "")
    nonce = headers.get("x-tarvex-nonce", "")
    signature = headers.get("x-tarvex-signature", "")
    if not stamp.isdigit() or not _NONCE.fullmatch(nonce) or not re.fullmatch(
            r"[0-9a-f]{128}", signature):
        raise Refused(401, "the upload is not signed (time, nonce and signature headers)")
    if abs(int(stamp) - now) > WINDOW_SECONDS:
        raise Refused(401, "the upload's time is outside the hub's window")
    message = request_message(method, path, stamp, nonce, body)
    if not verify([(message, signature)], public_key)[0]:
        raise Refused(401, "the upload's signature does not verify with the service's key")
    return nonce


def record_nonce(db: Cursor, service: str, nonce: str, now: float | None = None) -> None:
    """Records ``nonce`` for the time window; :class:`Refused` (401) when it
    was already used. The caller's transaction rolls it back on a refusal."""
    now = time.time() if now is None else now
    db.execute("DELETE FROM nonces WHERE service = ? AND expires < ?", (service, int(now)))
    if db.execute("SELECT 1 FROM nonces WHERE service = ? AND nonce = ?",
                  (service, nonce)).fetchone():
        raise Refused(401, "the upload was replayed (its nonce was already used)")
    db.execute("INSERT INTO nonces (service, nonce, expires) VALUES (?, ?, ?)",
               (service, nonce, int(now) + 2 * WINDOW_SECONDS + 1))


def _parse_line(raw: bytes) -> tuple[str, dict[str, Any]] | None:
    """("block" | "seal", fields) for a line exactly as the trail writes it."""
    try:
        item = json.loads(raw)
    except ValueError:
        return None
    if not isinstance(item, dict):
        return None
    keys = tuple(item)
    if keys == trail_format.SEAL_FIELDS:
        if trail_format._seal_line(item) == raw + b"\n":
            return "seal", item
        return None
    if keys == trail_format.FIELDS and trail_format._line(item) == raw + b"\n":
        return "block", item
    return None


def _verdict_columns(block: Mapping[str, Any]) -> tuple[str, int, str, list[str]] | None:
    verdict = block["verdict"]
    if not isinstance(verdict, dict):
        return None
    rules = verdict.get("rule_ids", [])
    if not isinstance(rules, list) or not all(isinstance(r, str) for r in rules):
        return None
    action = verdict.get("action", "pass")
    risk = verdict.get("risk_level", "")
    return (str(action), 1 if verdict.get("compliant", True) else 0, str(risk),
            list(dict.fromkeys(rules)))


class Result:
    """What an upload did: blocks and seals stored, the verified head, the
    first problem (its line in the upload and a sentence) if any."""

    __slots__ = ("stored", "seals", "duplicates", "head_seq", "head_chain", "line", "problem",
                 "acknowledged_entry")

    def __init__(self) -> None:
        self.stored = self.seals = self.duplicates = 0
        self.head_seq = 0
        self.head_chain = trail_format.GENESIS
        self.line: int | None = None
        self.problem: str | None = None
        self.acknowledged_entry: str | None = None

    def as_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = {"stored": self.stored, "seals": self.seals,
                               "duplicates": self.duplicates,
                               "head": {"seq": self.head_seq, "chain": self.head_chain}}
        if self.acknowledged_entry is not None:
            out["acknowledged_entry"] = self.acknowledged_entry
        if self.problem is not None:
            out["line"] = self.line
            out["problem"] = self.problem
        return out


def _verify_all(verify: Callable[[list[tuple[str, str]], str], list[bool]],
                items: list[tuple[str, str]], public_key: str) -> list[bool]:
    return verify(items, public_key) if items else []


def engine_verifier(engine: Any = None) -> Callable[[list[tuple[str, str]], str], list[bool]]:
    """Checks (message, signature) pairs with the core's Ed25519 check: all
    at once on the core's worker pool, without the interpreter lock. Where
    that entry point is missing, one by one with ``engine`` (a TarvexEngine,
    made on first use)."""
    from tarvex import _native

    many = getattr(_native, "verify_ed25519_many", None)
    made: list[Any] = [engine]

    def verify(items: list[tuple[str, str]], public_key: str) -> list[bool]:
        if many is not None:
            return many([m for m, _ in items], [s if isinstance(s, str) else "" for _, s in items],
                        public_key)
        if made[0] is None:
            from tarvex_core_rs import TarvexEngine

            made[0] = TarvexEngine()
        return [isinstance(sig, str) and made[0].verify_ed25519(message, sig, public_key)
                for message, sig in items]
    return verify


class Checked:
    """An upload's lines with what can be checked without the database: the
    form of each line, its chain hash and its signature. Made outside the
    storing transaction, so that the service's lock is held only for the
    links and the writes."""

    __slots__ = ("lines", "parsed", "good", "chain_ok", "columns")

    def __init__(self, body: bytes, public_key: str,
                 verify: Callable[[list[tuple[str, str]], str], list[bool]]) -> None:
        lines = body.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        parsed: list[tuple[str, dict[str, Any]] | None] = [_parse_line(raw) for raw in lines]
        if body and not body.endswith(b"\n"):
            parsed[-1] = None  # whole lines only: the last one was cut off
        checks: list[tuple[str, str]] = []
        where: list[int] = []
        chain_ok: set[int] = set()
        # Per block: its verdict's columns and its line as text, ready to store.
        columns: dict[int, tuple[tuple[str, int, str, list[str]] | None, str]] = {}
        for index, entry in enumerate(parsed):
            if entry is None:
                continue
            kind, item = entry
            if kind == "block":
                columns[index] = (_verdict_columns(item), raw_text(lines[index]))
                try:
                    if trail_format.chain_hash(item) == item["chain"]:
                        chain_ok.add(index)
                except TypeError:
                    pass
                if item["sig"] is not None:
                    checks.append((str(item["chain"]), item["sig"]))
                    where.append(index)
            else:
                checks.append((trail_format._seal_message(str(item["seal"])), item["sig"]))
                where.append(index)
        self.lines = lines
        self.parsed = parsed
        self.chain_ok = chain_ok
        self.columns = columns
        self.good = {index for index, ok in zip(where, _verify_all(verify, checks, public_key))
                     if ok}


def ingest(db: Cursor, row: Any, upload: Checked | bytes,
           verify: Callable[[list[tuple[str, str]], str], list[bool]] | None = None) -> Result:
    """Checks the trail lines of ``upload`` (a :class:`Checked`, or a body
    checked here with ``verify``) against the service's verified head (from
    its locked ``row``) and stores what is good, up to the first problem."""
    service, public_key, alg = row[0], row[1], row[2]
    if not isinstance(upload, Checked):
        assert verify is not None
        upload = Checked(upload, public_key, verify)
    result = Result()
    result.head_seq, result.head_chain = int(row[3]), str(row[4])
    lines, parsed, good = upload.lines, upload.parsed, upload.good

    received = _now_iso()
    head_seq, head_chain = result.head_seq, result.head_chain
    new_blocks: list[tuple[Any, ...]] = []
    new_rules: list[tuple[Any, ...]] = []
    new_seals: list[tuple[Any, ...]] = []
    pending_chain: dict[int, str] = {}  # blocks of this upload, by sequence number
    sealed_now: list[tuple[int, str]] = []
    last_entry: str | None = None
    problem: tuple[int, str, str, int | None] | None = None  # line, text, alert kind, seq

    def stored_chain(seq: int) -> str | None:
        if seq in pending_chain:
            return pending_chain[seq]
        found = db.execute("SELECT chain FROM blocks WHERE service = ? AND seq = ?",
                           (service, seq)).fetchone()
        return None if found is None else str(found[0])

    for index, entry in enumerate(parsed):
        number = index + 1
        if entry is None:
            problem = (number, f"line {number}: not a block or seal as the trail writes it",
                       "garbage", None)
            break
        kind, item = entry
        if kind == "seal":
            pairs = trail_format._seal_pairs(item)
            if pairs is None or trail_format.seal_root(pairs) != item["seal"]:
                problem = (number, f"line {number}: the seal does not match the blocks it "
                           "lists (edited)", "tamper", None)
                break
            if index not in good or item["alg"] != alg:
                problem = (number, f"line {number}: the seal's signature does not verify "
                           "with the service's key", "tamper", None)
                break
            mismatch = next((seq for seq, chain in pairs if stored_chain(seq) != chain), None)
            if mismatch is not None:
                problem = (number, f"line {number}: the seal lists block {mismatch}, which "
                           "the hub does not hold as listed", "tamper", mismatch)
                break
            new_seals.append((service, item["seal"], int(item["last_seq"]),
                              raw_text(lines[index])))
            sealed_now.extend(pairs)
            continue
        seq = item["seq"]
        if not isinstance(seq, int) or isinstance(seq, bool) or seq < 1:
            problem = (number, f"line {number}: the block's sequence number is not a "
                       "positive integer", "garbage", None)
            break
        if item["alg"] != alg:
            problem = (number, f"line {number}: block {seq} is signed with {item['alg']!s:.20}; "
                       f"the hub takes {alg} trails", "tamper", seq)
            break
        if index not in upload.chain_ok:
            problem = (number, f"line {number}: block {seq}'s contents do not match its "
                       "chain hash (edited)", "tamper", seq)
            break
        if item["sig"] is not None and index not in good:
            problem = (number, f"line {number}: block {seq}'s signature does not verify "
                       "with the service's key", "tamper", seq)
            break
        if seq <= head_seq:
            held = stored_chain(seq)
            if held == item["chain"]:
                result.duplicates += 1
                continue
            problem = (number, f"line {number}: block {seq} differs from the block {seq} the "
                       "hub holds (a fork)", "fork", seq)
            break
        if seq != head_seq + 1:
            problem = (number, f"line {number}: block {seq} does not follow the verified head "
                       f"{head_seq} (blocks {head_seq + 1} to {seq - 1} missing or out of "
                       "order)", "gap", seq)
            break
        if item["prev"] != head_chain:
            problem = (number, f"line {number}: block {seq} does not link to block "
                       f"{head_seq} the hub holds (a fork, or a block was replaced)", "fork",
                       seq)
            break
        columns, text = upload.columns[index]
        if columns is None or not isinstance(item["time"], str):
            problem = (number, f"line {number}: block {seq}'s verdict is not a verdict "
                       "summary", "garbage", seq)
            break
        action, compliant, risk, rules = columns
        new_blocks.append((service, seq, str(item["entry_id"]), item["time"], action,
                           compliant, risk, item["chain"], 1 if item["sig"] is not None else 0,
                           text, received))
        new_rules.extend((service, seq, rule, item["time"]) for rule in rules)
        pending_chain[seq] = item["chain"]
        head_seq, head_chain = seq, item["chain"]
        last_entry = str(item["entry_id"])

    # New blocks extend the verified head under the service's lock, so none
    # of them can be held already: written in bulk, without conflict checks.
    db.insert_rows("blocks", ("service", "seq", "entry_id", "time", "action", "compliant",
                              "risk_level", "chain", "signed", "line", "received"), new_blocks)
    db.insert_rows("block_rules", ("service", "seq", "rule_id", "time"), new_rules)
    db.executemany("INSERT INTO seals (service, root, last_seq, line) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT DO NOTHING", new_seals)
    if sealed_now:
        db.executemany("UPDATE blocks SET signed = 1 WHERE service = ? AND seq = ? "
                       "AND chain = ?", [(service, seq, chain) for seq, chain in sealed_now])
    db.execute("UPDATE services SET head_seq = ?, head_chain = ?, last_upload = ? "
               "WHERE name = ?", (head_seq, head_chain, received, service))
    if problem is not None:
        number, text, kind, seq = problem
        db.execute("INSERT INTO alerts (service, time, kind, seq, detail) VALUES (?, ?, ?, ?, ?)",
                   (service, received, kind, seq, text))
        result.line, result.problem = number, text
    result.stored, result.seals = len(new_blocks), len(new_seals)
    result.head_seq, result.head_chain = head_seq, head_chain
    result.acknowledged_entry = last_entry
    return result


def raw_text(raw: bytes) -> str:
    return raw.decode("utf-8")


def add_service(store: Store, name: str, public_key: str) -> bool:
    """Registers ``name`` with its Ed25519 public key (64 hexadecimal
    characters); False when the name is taken."""
    if not valid_service_name(name):
        raise ValueError(f"{name!r} is not a service name (letters, digits, '.', '_', '-')")
    key = public_key.strip().lower()
    if not _HEX64.fullmatch(key):
        raise ValueError("not an Ed25519 public key (64 hexadecimal characters, as tarvex "
                         "keygen writes it)")
    with store.transaction() as db:
        if db.execute("SELECT 1 FROM services WHERE name = ?", (name,)).fetchone():
            return False
        db.execute("INSERT INTO services (name, public_key, alg, head_seq, head_chain, created) "
                   "VALUES (?, ?, ?, 0, ?, ?)",
                   (name, key, trail_format.ED25519, trail_format.GENESIS, _now_iso()))
    return True
