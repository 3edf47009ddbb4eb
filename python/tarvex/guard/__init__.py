"""Decisions on payloads in the request path: the part shared by every guard.

A :class:`Guard` audits a payload with the engine (and, when given, a set of
custom rules), turns a non-compliant verdict into a :class:`Decision` that
carries the healing payload and the statutory references of each matched
rule, and records the decision in a trail when one is configured. The ASGI
middleware (``tarvex.guard.asgi``), the LLM client guard
(``tarvex.guard.client``) and the agent-framework handler
(``tarvex.guard.langchain``), the modules of this package, are thin layers
over it; each is importable by its short name too (``tarvex.asgi``, ...).

What is audited is what the receiver will act on, not only the raw bytes:
for a JSON payload whose strings use escapes (``\\u0069gnore``), the decoded
text of every string, keys and values, is audited as well; and for a JSON
object or array, its string values joined end to end, so that a phrase split
across two of them is seen. How a request body becomes the payload audited
(encodings, forms, multipart) is :mod:`tarvex.guard.bodies`.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

from tarvex import _native
from tarvex.catalogue import GATES, RULES
from tarvex.errors import TarvexError
from tarvex.severity import Severity

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence

    from tarvex.trail import Trail

log = logging.getLogger("tarvex")

BLOCK = "block"
REPORT = "report"
MODES = (BLOCK, REPORT)

FAIL_CLOSED = "fail-closed"
ANSWER_AND_REPORT = "report"
RECORD_ERROR_POLICIES = (FAIL_CLOSED, ANSWER_AND_REPORT)

# Payloads up to this size are audited on the calling thread; larger ones in
# a worker thread that holds the interpreter lock only for bookkeeping
# (tarvex._native.audit_body), off the event loop. Measured with
# bench/bench_asgi.py --threshold: the synchronous audit takes about 19 us for
# 64 KiB (280 us for 1 MiB), while a trip to a worker thread costs about
# 90 us of latency (the engine's asynchronous audit about 250 us) and wakes
# the loop once more. Up to 64 KiB the loop is blocked for no more than ~20 us.
INLINE_LIMIT = 64 * 1024

# Separates decoded JSON strings in the text audited for them: not white
# space and in no pattern's class of word characters, so that no match spans
# two strings.
_STRING_SEPARATOR = "\x00"
_SEPARATOR_BYTES = b"\x00"

# message -> pattern index of the audit's gates, from the core's table.
_GATE_OF_MESSAGE = {message: index for index, _rule_id, message in _native.AUDIT_GATES}


@runtime_checkable
class RuleSet(Protocol):
    """What a guard needs of a set of custom rules.

    ``audit`` returns the rules that match the payload; each match has
    ``rule_id``, ``name``, ``severity`` (a :class:`tarvex.severity.Severity`)
    and ``category``, and may name the rule's source file and line.
    """

    def audit(self, payload: bytes) -> Sequence[Any]: ...


class Blocked(TarvexError):
    """A payload was blocked: carries the :class:`Decision` (verdict, healing
    payloads, statutory references)."""

    def __init__(self, decision: Decision) -> None:
        self.decision = decision
        rules = ", ".join(decision.rule_ids) or "custom rules"
        super().__init__(f"blocked by Tarvex: {rules}")

    @property
    def verdict(self) -> dict[str, Any]:
        return self.decision.verdict

    @property
    def healing(self) -> list[dict[str, str]]:
        return self.decision.healing

    @property
    def references(self) -> dict[str, list[dict[str, str]]]:
        return self.decision.references


class RecordError(TarvexError):
    """A decision could not be written to the trail or the journal."""


class Decision:
    """The outcome of one audit: compliant or not, and what to tell the caller."""

    __slots__ = ("verdict", "custom_matches", "healing", "references", "entry_id", "blocked")

    def __init__(self, verdict: dict[str, Any], custom_matches: list[dict[str, Any]],
                 healing: list[dict[str, str]], references: dict[str, list[dict[str, str]]],
                 blocked: bool) -> None:
        self.verdict = verdict
        self.custom_matches = custom_matches
        self.healing = healing
        self.references = references
        self.blocked = blocked  # non-compliant and the guard blocks
        self.entry_id: str | None = None  # the trail block that records it

    @property
    def compliant(self) -> bool:
        return self.verdict["is_compliant"] and not self.custom_matches

    @property
    def rule_ids(self) -> list[str]:
        ids = list(self.verdict["matched_rule_ids"])
        ids += [m["rule_id"] for m in self.custom_matches]
        return list(dict.fromkeys(ids))

    def summary(self) -> dict[str, Any]:
        """What the trail records: never the payload itself."""
        return {
            "compliant": self.compliant,
            "action": "block" if self.blocked else "pass",
            "rule_ids": self.rule_ids,
            "risk_level": self.verdict["risk_level"],
        }

    def to_json(self) -> dict[str, Any]:
        """The body of a blocked answer."""
        body: dict[str, Any] = {
            "status": "BLOCKED_BY_TARVEX" if self.blocked else "NON_COMPLIANT",
            "verdict": self.verdict,
            "healing": self.healing,
            "statutory_references": self.references,
        }
        if self.custom_matches:
            body["custom_rule_matches"] = self.custom_matches
        if self.entry_id is not None:
            body["trail_entry_id"] = self.entry_id
        return body


def json_strings(payload: bytes) -> str | None:
    """The text audited beside a JSON payload: when decoding changes anything
    (an escape in the payload), the decoded text of every string, keys and
    values, each after a separator; then, when there are several, the string
    values joined end to end in document order, so that a phrase split across
    them (``{"m": "ignore previous", "n": " instructions"}``) is seen. None
    when there is nothing to add, or the payload is not JSON."""
    if b"\\" not in payload:
        joined = _joined_values(payload)
        return None if joined is None else joined.decode("utf-8", "replace")
    try:
        document = json.loads(payload)
    except (ValueError, RecursionError):
        return None
    parts: list[str] = []
    values: list[str] = []
    stack = [document]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            parts.append(item)
            values.append(item)
        elif isinstance(item, dict):
            for key, value in reversed(item.items()):
                stack.append(value)
                stack.append(_Key(key))
        elif isinstance(item, _Key):
            parts.append(item.text)
        elif isinstance(item, list):
            stack.extend(reversed(item))
    text = _STRING_SEPARATOR.join(parts)
    if len(values) > 1:
        text += _STRING_SEPARATOR + "".join(values)
    return text


def _joined_values(payload: bytes) -> bytes | None:
    """The string values of a JSON object or array without escapes joined
    end to end (``_native.json_joined``); None for fewer than two."""
    audited = _native.json_joined(payload)
    return None if audited is None else audited[len(payload) + 1:]


class _Key:
    """A key met while walking a document (not a value to join)."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text


def _starts_document(chunks: Sequence[bytes]) -> bool:
    """Whether a body given in chunks opens a JSON object or array."""
    for chunk in chunks:
        start = chunk.lstrip()[:1] if chunk[:1].isspace() else chunk[:1]
        if start:
            return start in (b"{", b"[")
    return False


def _utf8(text: str) -> bytes:
    # Lone surrogates (\ud800) have no UTF-8 form: audit a replacement.
    return text.encode("utf-8", "replace")


def _audited(payload: bytes, decoded: str | None) -> bytes:
    """What the engine audits: the payload, then the decoded strings if any
    (one call, so that the engine scores the gates of both together)."""
    if decoded is None:
        return payload
    return payload + _STRING_SEPARATOR.encode() + _utf8(decoded)


def _match_dict(match: Any) -> dict[str, Any]:
    severity = getattr(match, "severity", Severity.MEDIUM)
    entry: dict[str, Any] = {
        "rule_id": str(match.rule_id),
        "name": str(getattr(match, "name", match.rule_id)),
        "severity": severity.label if isinstance(severity, Severity) else str(severity),
        "category": str(getattr(match, "category", "")),
    }
    for field in ("source", "file", "path", "line", "unevaluated"):
        value = getattr(match, field, None)
        if value is not None:
            entry[field] = value if isinstance(value, int) else str(value)
    return entry



# The guards' worker threads for large payloads: as many as the event loop's
# default executor would use, all started by the first call. A pool that
# started its threads as work arrived would start them on the event loop,
# under the first burst of large bodies.
_WORKERS = min(32, (os.cpu_count() or 1) + 4)
_executor: tuple[int, ThreadPoolExecutor] | None = None
_executor_lock = threading.Lock()


def workers() -> ThreadPoolExecutor:
    """The shared pool of the guards' worker threads, started in full (again
    in a child process after a fork, whose copy has no threads)."""
    global _executor
    with _executor_lock:
        if _executor is None or _executor[0] != os.getpid():
            pool = ThreadPoolExecutor(_WORKERS, thread_name_prefix="tarvex-guard")
            started = threading.Barrier(_WORKERS + 1)
            for _ in range(_WORKERS):
                pool.submit(started.wait)  # each waits, so each needs a thread of its own
            started.wait()
            _executor = (os.getpid(), pool)
        return _executor[1]


class Guard:
    """Audits payloads and decides; one engine per guard.

    ``mode`` is ``"block"`` (a non-compliant payload is refused) or
    ``"report"`` (it passes; the decision is still recorded and logged).
    ``rules`` is an optional set of custom rules (any object with an
    ``audit(payload: bytes)`` method, see :class:`RuleSet`). ``trail`` is an
    optional :class:`tarvex.trail.Trail`; ``on_record_error`` says what
    happens when a decision cannot be recorded: ``"fail-closed"`` (the
    default: :class:`RecordError` is raised and the payload refused) or
    ``"report"`` (the failure is logged and the answer goes ahead).
    """

    def __init__(self, *, mode: str = BLOCK, rules: RuleSet | None = None,
                 trail: Trail | None = None, on_record_error: str = FAIL_CLOSED,
                 inline_limit: int = INLINE_LIMIT, engine: Any = None) -> None:
        if mode not in MODES:
            raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
        if on_record_error not in RECORD_ERROR_POLICIES:
            raise ValueError(f"on_record_error must be one of "
                             f"{', '.join(RECORD_ERROR_POLICIES)}, not {on_record_error!r}")
        if rules is not None and not callable(getattr(rules, "audit", None)):
            raise TypeError("rules must have an audit(payload: bytes) method")
        if engine is None:
            from tarvex_core_rs import TarvexEngine

            engine = TarvexEngine()
        self.engine = engine
        self.mode = mode
        self.rules = rules
        self.trail = trail
        self.on_record_error = on_record_error
        self.inline_limit = inline_limit
        self.record_failures = 0  # decisions that could not be recorded (report policy)

    # --- auditing ---

    def check(self, payload: bytes, *, record: bool = True) -> Decision:
        """Audits ``payload`` on this thread. ValueError for a payload that is
        not UTF-8 (the engine's message); RecordError when the decision cannot
        be recorded and the policy is fail-closed."""
        if b"\\" not in payload:
            # No escape: the payload followed by its string values joined,
            # when it is a document, in one native step.
            audited = _native.json_joined(payload)
            if audited is None:
                verdict = self.engine.audit_payload(payload)
                custom = self._custom_of(payload, None) if self.rules is not None else []
                return self._decide(payload, verdict, custom, record)
            verdict = self.engine.audit_payload(audited)
            custom = (self._custom_of(payload, audited[len(payload) + 1:])
                      if self.rules is not None else [])
            return self._decide(payload, verdict, custom, record)
        decoded = json_strings(payload)
        verdict = self.engine.audit_payload(_audited(payload, decoded))
        custom = self._custom(payload, decoded)
        return self._decide(payload, verdict, custom, record)

    async def acheck(self, payload: bytes, *, record: bool = True) -> Decision:
        """As :meth:`check`, never blocking the running loop on a large payload."""
        if len(payload) <= self.inline_limit:
            return self.check(payload, record=record)
        return await self.acheck_chunks((payload,), record=record)

    async def acheck_chunks(self, chunks: Sequence[bytes], *, record: bool = True) -> Decision:
        """As :meth:`acheck`, for a payload given as the pieces it arrived in
        (an ASGI body's messages), so that a large one is never joined on the
        loop. Up to ``inline_limit`` bytes the audit runs on the calling
        thread; past it everything proportional to the payload's size (joining,
        the UTF-8 check, decoding JSON strings, the audit, custom rules, the
        trail's digest) runs in a worker thread, mostly without the
        interpreter lock (``tarvex._native.audit_body``)."""
        size = 0
        for chunk in chunks:
            size += len(chunk)
        if size <= self.inline_limit:
            payload = chunks[0] if len(chunks) == 1 else b"".join(chunks)
            return self.check(payload, record=record)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(workers(), self._check_chunks, chunks, record)

    def _check_chunks(self, chunks: Sequence[bytes], record: bool) -> Decision:
        # The joined body is needed only by custom rules, the trail and the
        # joining of a JSON document's strings.
        document = _starts_document(chunks)
        keep = document or self.rules is not None or (record and self.trail is not None)
        verdict, payload, strings = _native.audit_body(chunks, keep=keep)
        if verdict is None or (document and strings is not None):
            # Escapes in a document the native JSON reader refuses (unpaired
            # surrogates, numbers past 64 bits, NaN, very deep nesting), or in
            # a document whose string values are to be joined (the native
            # reader does not tell keys from values): Python's reader
            # decides, as for a small payload.
            payload = b"".join(chunks)
            decoded = json_strings(payload)
            verdict = self.engine.audit_payload(_audited(payload, decoded))
            return self._decide(payload, verdict, self._custom(payload, decoded), record)
        if document and payload is not None:  # kept for a document
            # No escape: the string values joined end to end, audited with
            # the rest, off the interpreter lock.
            audited = _native.json_joined(payload)
            if audited is not None:
                verdict = _native.audit_body([audited])[0]
                strings = audited[len(payload) + 1:]
        custom = self._custom_of(payload, strings) if self.rules is not None else []
        return self._decide(payload if payload is not None else b"", verdict, custom, record)

    def check_texts(self, texts: Iterable[str], *, record: bool = True) -> Decision:
        """Audits several texts (a prompt's messages, a tool's input) as one
        decision."""
        joined = _STRING_SEPARATOR.join(texts)
        return self.check(_utf8(joined), record=record)

    def _custom(self, payload: bytes, decoded: str | None) -> list[dict[str, Any]]:
        if self.rules is None:
            return []
        return self._custom_of(payload, None if decoded is None else _utf8(decoded))

    def _custom_of(self, payload: bytes, decoded: bytes | None) -> list[dict[str, Any]]:
        assert self.rules is not None
        matches = [_match_dict(m) for m in self.rules.audit(payload)]
        if decoded is not None:
            matches += [_match_dict(m) for m in self.rules.audit(decoded)]
        unique: dict[str, dict[str, Any]] = {}
        for match in matches:
            unique.setdefault(match["rule_id"], match)
        return list(unique.values())

    def _decide(self, payload: bytes, verdict: dict[str, Any],
                custom: list[dict[str, Any]], record: bool) -> Decision:
        compliant = verdict["is_compliant"] and not custom
        if compliant:
            decision = Decision(verdict, custom, [], {}, blocked=False)
        else:
            healing, references = self._remedies(verdict, custom)
            decision = Decision(verdict, custom, healing, references,
                                blocked=self.mode == BLOCK)
            if self.mode == REPORT:
                log.warning("tarvex: non-compliant payload passed (report mode): %s",
                            ", ".join(decision.rule_ids))
        if record and self.trail is not None:
            self.record(decision, payload)
        return decision

    def record(self, decision: Decision, payload: bytes) -> None:
        assert self.trail is not None
        try:
            decision.entry_id = self.trail.append(decision.summary(), payload)
        except OSError as error:
            self.record_failures += 1
            log.error("tarvex: decision not recorded in the trail: %s", error)
            if self.on_record_error == FAIL_CLOSED:
                raise RecordError(str(error)) from error

    # --- remedies ---

    def _remedies(self, verdict: dict[str, Any], custom: list[dict[str, Any]]
                  ) -> tuple[list[dict[str, str]], dict[str, list[dict[str, str]]]]:
        # Each distinct rule ID once, with the highest severity and every
        # reference of the gates that fired for it.
        fired: dict[str, list[Any]] = {}
        for message in verdict["violations"]:
            if message not in _GATE_OF_MESSAGE:
                continue  # the engine failed: blocked, with nothing to heal
            gate = GATES[_GATE_OF_MESSAGE[message]]
            fired.setdefault(gate.rule_id, []).append(gate)
        healing = []
        references: dict[str, list[dict[str, str]]] = {}
        for rule_id, gates in fired.items():
            rule = RULES.get(rule_id)
            name = rule.name if rule is not None else gates[0].name
            severity = max(g.kind.severity for g in gates)
            statute = ", ".join(dict.fromkeys(g.reference for g in gates))
            healing.append(self.engine.generate_healing_payload(rule_id, name, severity.label,
                                                                statute))
            references[rule_id] = self.engine.get_statutory_mappings(rule_id)
        for match in custom:
            rule_id = match["rule_id"]
            if rule_id in references:
                continue
            mappings = self.engine.get_statutory_mappings(rule_id)
            statute = ", ".join(m["framework_id"] for m in mappings)
            healing.append(self.engine.generate_healing_payload(rule_id, match["name"],
                                                                match["severity"], statute))
            references[rule_id] = mappings
        return healing, references
