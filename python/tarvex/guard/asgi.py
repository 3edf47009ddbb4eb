"""ASGI middleware that audits request bodies before the application sees them.

Pure ASGI: it works under FastAPI, Starlette or any ASGI application and
server, and imports neither::

    from fastapi import FastAPI
    from tarvex.asgi import TarvexMiddleware

    app = FastAPI()
    app.add_middleware(TarvexMiddleware, mode="block", max_body=1 << 20)

For each request it is configured for (by default: POST, PUT, PATCH and
DELETE with a JSON, text or form body, or with no content type, which
frameworks commonly read as JSON), the middleware:

- answers 413 at once when ``Content-Length`` exceeds ``max_body``, and
  stops reading a chunked body as soon as it does;
- reads the whole body, decompresses it (``gzip``, ``deflate``), stopping
  with 413 as soon as the output exceeds ``max_body`` (a decompression bomb
  never expands past it) and answering 400 for a malformed stream;
- audits what the application will see (for JSON, also the decoded text of
  every string, see :mod:`tarvex.guard`), inline for small bodies and
  through the engine's asynchronous audit for large ones;
- answers 400 with the engine's message for a body that is not UTF-8, 403
  with the verdict, healing payloads and statutory references for a
  non-compliant body (in ``"block"`` mode), and 503 when the decision cannot
  be recorded in the trail (``on_record_error="fail-closed"``, the default);
- otherwise hands the application exactly the messages the client sent, in
  the same chunks.

With ``audit_responses=True`` it also audits JSON response bodies (up to
``max_body``) and replaces a non-compliant one with 502 and the verdict.
"""

from __future__ import annotations

import asyncio
import json
import logging
import zlib
from collections import deque
from typing import TYPE_CHECKING, Any

from tarvex.guard import (BLOCK, FAIL_CLOSED, INLINE_LIMIT, Decision, Guard, RecordError,
                          RuleSet, deferred_records, settle_records, workers)

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, Iterable, MutableMapping

    from tarvex.trail import Trail

    Scope = MutableMapping[str, Any]
    Message = MutableMapping[str, Any]
    Receive = Callable[[], Awaitable[Message]]
    Send = Callable[[Message], Awaitable[None]]
    ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

log = logging.getLogger("tarvex")

DEFAULT_METHODS = ("POST", "PUT", "PATCH", "DELETE")
# Media types audited by default: an entry ending in "/" is a prefix, one
# starting with "+" a structured-syntax suffix, anything else exact.
DEFAULT_CONTENT_TYPES = ("application/json", "+json", "text/", "application/x-www-form-urlencoded")
DEFAULT_MAX_BODY = 1 << 20
_AUDITED_TYPES_KEPT = 64


class _Refusal(Exception):
    def __init__(self, status: int, error: str, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.error = error
        self.detail = detail


_WANTED = (b"content-type", b"content-length", b"content-encoding")


def _headers(scope: Scope) -> dict[bytes, str]:
    """The request headers the middleware reads, in one pass."""
    found = {}
    for key, value in scope.get("headers", ()):
        key = key.lower()
        if key in _WANTED:
            found[key] = value.decode("latin-1")
    return found


def _media_type(value: str | None) -> str | None:
    if value is None:
        return None
    return value.split(";", 1)[0].strip().lower()


def _matches(media_type: str, accepted: Iterable[str]) -> bool:
    for entry in accepted:
        if entry.endswith("/") and media_type.startswith(entry):
            return True
        if entry.startswith("+") and media_type.endswith(entry):
            return True
        if media_type == entry:
            return True
    return False


def decompress(data: bytes, encoding: str | None, limit: int) -> bytes:
    """The body under ``Content-Encoding: encoding`` decoded, never more than
    ``limit`` bytes of output (413 past it); 400 for a malformed stream, 415
    for an encoding the middleware cannot read."""
    if not encoding:
        return data
    codings = [c.strip().lower() for c in encoding.split(",") if c.strip()]
    for coding in reversed(codings):  # applied in the order listed
        if coding == "identity":
            continue
        if coding in ("gzip", "x-gzip"):
            data = _inflate(data, 16 + zlib.MAX_WBITS, limit, coding)
        elif coding == "deflate":
            # The standard form has the zlib wrapper; some clients send raw deflate.
            try:
                data = _inflate(data, zlib.MAX_WBITS, limit, coding)
            except _Refusal as refusal:
                if refusal.status != 400:
                    raise
                data = _inflate(data, -zlib.MAX_WBITS, limit, coding)
        else:
            raise _Refusal(415, "unsupported_content_encoding",
                           f"cannot audit a body with Content-Encoding {coding}")
    return data


def _inflate(data: bytes, wbits: int, limit: int, coding: str) -> bytes:
    out = bytearray()
    pending = data
    try:
        while True:
            inflater = zlib.decompressobj(wbits)
            while True:
                out += inflater.decompress(pending, limit + 1 - len(out))
                if len(out) > limit:
                    raise _Refusal(413, "body_too_large",
                                   f"the body expands past {limit} bytes when decompressed")
                pending = inflater.unconsumed_tail
                if inflater.eof or not pending:
                    break
            if not inflater.eof:
                raise _Refusal(400, "malformed_body", f"truncated {coding} body")
            pending = inflater.unused_data
            # gzip allows several members one after another.
            if not pending or wbits != 16 + zlib.MAX_WBITS:
                if pending:
                    raise _Refusal(400, "malformed_body", f"data after the {coding} stream")
                return bytes(out)
    except zlib.error as error:
        raise _Refusal(400, "malformed_body", f"malformed {coding} body: {error}") from None


async def _answer(send: Send, status: int, body: dict[str, Any], close: bool = False) -> None:
    data = json.dumps(body, ensure_ascii=False).encode("utf-8")
    headers = [(b"content-type", b"application/json"),
               (b"content-length", str(len(data)).encode("ascii"))]
    if close:
        headers.append((b"connection", b"close"))
    await send({"type": "http.response.start", "status": status, "headers": headers})
    await send({"type": "http.response.body", "body": data})


class TarvexMiddleware:
    """See the module's documentation. Either pass a configured ``guard``
    (:class:`tarvex.guard.Guard`), or the options to build one: ``mode``
    (``"block"`` or ``"report"``), ``rules``, ``trail``,
    ``on_record_error``, ``inline_limit``. One engine per middleware."""

    def __init__(self, app: ASGIApp, *, guard: Guard | None = None, mode: str = BLOCK,
                 rules: RuleSet | None = None, trail: Trail | None = None,
                 on_record_error: str = FAIL_CLOSED, max_body: int = DEFAULT_MAX_BODY,
                 methods: Iterable[str] = DEFAULT_METHODS,
                 content_types: Iterable[str] = DEFAULT_CONTENT_TYPES,
                 audit_missing_content_type: bool = True, audit_responses: bool = False,
                 inline_limit: int = INLINE_LIMIT) -> None:
        if max_body < 0:
            raise ValueError("max_body must not be negative")
        self.app = app
        self.guard = guard if guard is not None else Guard(
            mode=mode, rules=rules, trail=trail, on_record_error=on_record_error,
            inline_limit=inline_limit)
        self.max_body = max_body
        self.methods = frozenset(m.upper() for m in methods)
        self.content_types = tuple(c.lower() for c in content_types)
        self.audit_missing_content_type = audit_missing_content_type
        self.audit_responses = audit_responses
        self._audited_types: dict[str | None, bool] = {}
        # Built with the application (under an ASGI server: at its lifespan
        # start-up), so the worker threads exist before the first request.
        workers()

    def _audits(self, content_type: str | None) -> bool:
        # A service sees a handful of distinct Content-Type values: the answer
        # for each is kept (up to a bound, so that varied values cannot grow it).
        try:
            return self._audited_types[content_type]
        except KeyError:
            pass
        media_type = _media_type(content_type)
        if media_type is None:
            audits = self.audit_missing_content_type
        else:
            audits = _matches(media_type, self.content_types)
        if len(self._audited_types) < _AUDITED_TYPES_KEPT:
            self._audited_types[content_type] = audits
        return audits

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        if self.audit_responses:
            send = _ResponseAuditor(self, send)
        headers = _headers(scope)
        if scope["method"] not in self.methods or not self._audits(
                headers.get(b"content-type")):
            await self.app(scope, receive, send)
            return
        # The decision's trail block is synced by the trail's committer
        # thread while the loop goes on; the answer waits for it (finally).
        deferral = deferred_records()
        try:
            try:
                messages = await self._read(headers.get(b"content-length"), receive)
                if messages is None:
                    return  # the client went away before the body was complete
                encoding = headers.get(b"content-encoding")
                if len(messages) == 1 and not encoding:
                    # The common case, without a coroutine per step: one small
                    # message is audited here, a large one off the loop.
                    body = messages[0].get("body", b"")
                    if len(body) <= self.guard.inline_limit:
                        if body:
                            self._decide(self.guard.check, body)
                    else:
                        await self._check([body], None)
                else:
                    await self._check([m.get("body", b"") for m in messages], encoding)
            finally:
                try:
                    await settle_records(deferral)
                except RecordError as error:
                    raise _refusal_of(error) from None
        except _Refusal as refusal:
            await _answer(send, refusal.status, {"error": refusal.error, "detail": refusal.detail},
                          close=refusal.status == 413)
            return
        except _Decided as decided:
            await _answer(send, 403, decided.decision.to_json())
            return
        await self.app(scope, _replay(messages, receive), send)

    async def _read(self, declared: str | None, receive: Receive) -> list[Message] | None:
        if declared is not None:
            try:
                length = int(declared)
            except ValueError:
                raise _Refusal(400, "malformed_request", "invalid Content-Length") from None
            if length > self.max_body:
                raise _Refusal(413, "body_too_large",
                               f"the body is {length} bytes; the limit is {self.max_body}")
        messages = []
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return None
            size += len(message.get("body", b""))
            if size > self.max_body:
                raise _Refusal(413, "body_too_large",
                               f"the body exceeds the limit of {self.max_body} bytes")
            messages.append(message)
            if not message.get("more_body", False):
                return messages

    async def _check(self, chunks: list[bytes], encoding: str | None) -> Decision | None:
        """Audits a body given as its chunks; raises _Refusal or _Decided when
        it must not pass. A large body is never joined, decompressed or
        audited on the event loop."""
        if encoding:
            if sum(len(c) for c in chunks) > self.guard.inline_limit:
                loop = asyncio.get_running_loop()
                payload = await loop.run_in_executor(workers(), _joined_and_decompressed, chunks,
                                                     encoding, self.max_body)
            else:
                payload = _joined_and_decompressed(chunks, encoding, self.max_body)
            chunks = [payload]
        if not any(chunks):
            return None
        # As in __call__: the decision's block is synced off the loop (a
        # response's audit comes here after the request's deferral ended).
        deferral = deferred_records()
        try:
            try:
                decision = await self.guard.acheck_chunks(chunks)
            finally:
                await settle_records(deferral)
        except (ValueError, RecordError) as error:
            raise _refusal_of(error) from None
        if decision.blocked:
            raise _Decided(decision)
        return decision

    @staticmethod
    def _decide(check: Callable[[bytes], Decision], body: bytes) -> Decision:
        """``check(body)`` on this thread, its outcome mapped as by _check."""
        try:
            decision = check(body)
        except (ValueError, RecordError) as error:
            raise _refusal_of(error) from None
        if decision.blocked:
            raise _Decided(decision)
        return decision


def _refusal_of(error: ValueError | RecordError) -> _Refusal:
    """The answer to an audit that raised: 400 for a body the engine refuses
    (not UTF-8), 503 for a decision that could not be recorded."""
    if isinstance(error, RecordError):
        return _Refusal(503, "audit_trail_unavailable",
                        f"the decision could not be recorded: {error}")
    return _Refusal(400, "invalid_payload", str(error))


def _joined_and_decompressed(chunks: list[bytes], encoding: str, limit: int) -> bytes:
    return decompress(chunks[0] if len(chunks) == 1 else b"".join(chunks), encoding, limit)


class _Decided(Exception):
    def __init__(self, decision: Decision) -> None:
        super().__init__()
        self.decision = decision


def _replay(messages: list[Message], receive: Receive) -> Receive:
    pending = deque(messages)

    async def replay() -> Message:
        if pending:
            return pending.popleft()
        return await receive()

    return replay


class _ResponseAuditor:
    """Holds back a JSON response until it is complete and audited."""

    def __init__(self, middleware: TarvexMiddleware, send: Send) -> None:
        self.middleware = middleware
        self.send = send
        self.start: Message | None = None
        self.chunks: list[bytes] = []
        self.size = 0
        self.holding = False

    async def __call__(self, message: Message) -> None:
        kind = message["type"]
        if kind == "http.response.start":
            headers = {k.lower(): v.decode("latin-1") for k, v in message.get("headers", ())}
            media_type = _media_type(headers.get(b"content-type"))
            if media_type is not None and _matches(media_type, ("application/json", "+json")):
                self.start = message
                self.holding = True
                return
        elif kind == "http.response.body" and self.holding:
            body = message.get("body", b"")
            self.size += len(body)
            if self.size > self.middleware.max_body:
                log.warning("tarvex: response over %d bytes passed unaudited",
                            self.middleware.max_body)
                await self._release(message)
                return
            self.chunks.append(body)
            if message.get("more_body", False):
                return
            await self._finish()
            return
        await self.send(message)

    async def _release(self, last: Message) -> None:
        self.holding = False
        assert self.start is not None
        await self.send(self.start)
        for chunk in self.chunks:
            await self.send({"type": "http.response.body", "body": chunk, "more_body": True})
        await self.send(last)

    async def _finish(self) -> None:
        self.holding = False
        assert self.start is not None
        headers = {k.lower(): v.decode("latin-1") for k, v in self.start.get("headers", ())}
        try:
            await self.middleware._check(self.chunks, headers.get(b"content-encoding"))
        except _Refusal as refusal:
            status = 503 if refusal.status == 503 else 502
            await _answer(self.send, status, {"error": refusal.error, "detail": refusal.detail})
            return
        except _Decided as decided:
            await _answer(self.send, 502, decided.decision.to_json())
            return
        await self.send(self.start)
        await self.send({"type": "http.response.body", "body": b"".join(self.chunks)})
