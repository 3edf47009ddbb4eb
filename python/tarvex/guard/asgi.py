"""ASGI middleware that audits requests before the application sees them.

Pure ASGI: it works under FastAPI, Starlette or any ASGI application and
server, and imports neither::

    from fastapi import FastAPI
    from tarvex.asgi import TarvexMiddleware

    app = FastAPI()
    app.add_middleware(TarvexMiddleware, mode="block", max_body=1 << 20)

For each HTTP request, whatever its method, the middleware:

- answers 400 for a request with more than one ``Content-Type`` header (an
  application may read another one than the guard would);
- audits the query string (``audit_query``, on by default) and the headers
  named in ``audit_headers``, read as the application reads them;
- answers 413 at once when ``Content-Length`` exceeds ``max_body``, and
  stops reading a chunked body as soon as it does;
- reads the whole body, decompresses it (``gzip``, ``deflate``), stopping
  with 413 as soon as the output exceeds ``max_body`` (a decompression bomb
  never expands past it) and answering 400 for a malformed stream;
- audits what the application will read (:mod:`tarvex.guard.bodies`): JSON
  and text in the encoding ``json.loads`` detects (UTF-16 and UTF-32
  included) with every JSON string decoded and the strings joined; form
  fields percent-decoded; every text part of a multipart body; a body of any
  other type as text, unless its type is one of ``passthrough_types``;
- answers 400 for a body of an audited text type that is not UTF-8 (the
  engine's message) or a malformed form or multipart body, 403 with the
  verdict, healing payloads and statutory references for a non-compliant
  request (in ``"block"`` mode), and 503 when the decision cannot be recorded
  in the trail (``on_record_error="fail-closed"``, the default);
- otherwise hands the application exactly the messages the client sent, in
  the same chunks.

With ``audit_responses=True`` it also audits JSON response bodies (refused
with 502 past ``max_body``) and streamed NDJSON and server-sent event
responses record by record, each before it reaches the client; a
non-compliant response is replaced with 502 and the verdict, or, once a
stream has started, ended with an error record in its own format. With
``audit_websocket=True`` each incoming WebSocket message is audited; a
non-compliant one closes the connection (1008) instead of reaching the
application.
"""

from __future__ import annotations

import asyncio
import functools
import json
import logging
import zlib
from collections import deque
from typing import TYPE_CHECKING, Any

from tarvex.guard import (BLOCK, FAIL_CLOSED, INLINE_LIMIT, Decision, Guard, RecordError,
                          RuleSet, deferred_records, settle_records, workers)
from tarvex.guard import bodies
from tarvex.guard.bodies import BodyError

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, Iterable, MutableMapping

    from tarvex.trail import Trail

    Scope = MutableMapping[str, Any]
    Message = MutableMapping[str, Any]
    Receive = Callable[[], Awaitable[Message]]
    Send = Callable[[Message], Awaitable[None]]
    ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

log = logging.getLogger("tarvex")

DEFAULT_METHODS = None  # every method: a GET may carry a body the application reads
# Media types read as text (a body that is not UTF-8, UTF-16 or UTF-32 is
# refused): an entry ending in "/" is a prefix, one starting with "+" a
# structured-syntax suffix, anything else exact.
DEFAULT_CONTENT_TYPES = ("application/json", "+json", "text/", "application/x-www-form-urlencoded")
# Media types that pass unaudited: media no application reads as text.
DEFAULT_PASSTHROUGH_TYPES = ("image/", "audio/", "video/")
DEFAULT_MAX_BODY = 1 << 20
_KINDS_KEPT = 64
# Response types audited whole, and streamed ones audited record by record.
_RESPONSE_JSON = ("application/json", "+json")
_RESPONSE_LINES = ("application/x-ndjson", "application/jsonl", "application/json-seq",
                   "application/stream+json")
_RESPONSE_EVENTS = ("text/event-stream",)


class _Refusal(Exception):
    def __init__(self, status: int, error: str, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.error = error
        self.detail = detail


# How a body is read, by its Content-Type.
_TEXT = "text"  # an audited text type: UTF-8 (or UTF-16/32 JSON) or refused
_FORM = "form"
_MULTIPART = "multipart"
_OTHER = "other"  # not known to be text: audited as text a reader may make of it
_PASS = "pass"


def _headers(scope: Scope) -> tuple[str | None, str | None, str | None]:
    """(Content-Type, Content-Length, Content-Encoding) of a request, in one
    pass; a repeated Content-Type is refused, repeated Content-Encoding
    values are one list, as HTTP defines."""
    content_type = length = encoding = None
    for key, value in scope.get("headers", ()):
        key = key.lower()
        if key == b"content-type":
            if content_type is not None:
                raise _Refusal(400, "malformed_request", "more than one Content-Type header")
            content_type = value.decode("latin-1")
        elif key == b"content-length":
            length = value.decode("latin-1")
        elif key == b"content-encoding":
            text = value.decode("latin-1")
            encoding = text if encoding is None else f"{encoding}, {text}"
    return content_type, length, encoding


def _media_type(value: str | None) -> str | None:
    return bodies.media_type(value)[0]


def _matches(media_type: str, accepted: Iterable[str]) -> bool:
    return bodies.matches(media_type, tuple(accepted))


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
    ``on_record_error``, ``inline_limit``. One engine per middleware.

    ``methods`` limits the audited methods (None, the default: every one);
    ``content_types`` are the media types read strictly as text;
    ``passthrough_types`` those that pass unaudited; ``audit_query`` audits
    the query string (the default), ``audit_headers`` the named request
    headers; ``audit_websocket`` each incoming WebSocket message."""

    def __init__(self, app: ASGIApp, *, guard: Guard | None = None, mode: str = BLOCK,
                 rules: RuleSet | None = None, trail: Trail | None = None,
                 on_record_error: str = FAIL_CLOSED, max_body: int = DEFAULT_MAX_BODY,
                 methods: Iterable[str] | None = DEFAULT_METHODS,
                 content_types: Iterable[str] = DEFAULT_CONTENT_TYPES,
                 passthrough_types: Iterable[str] = DEFAULT_PASSTHROUGH_TYPES,
                 audit_missing_content_type: bool = True, audit_responses: bool = False,
                 audit_query: bool = True, audit_headers: Iterable[str] = (),
                 audit_websocket: bool = False, inline_limit: int = INLINE_LIMIT) -> None:
        if max_body < 0:
            raise ValueError("max_body must not be negative")
        self.app = app
        self.guard = guard if guard is not None else Guard(
            mode=mode, rules=rules, trail=trail, on_record_error=on_record_error,
            inline_limit=inline_limit)
        self.max_body = max_body
        self.methods = None if methods is None else frozenset(m.upper() for m in methods)
        self.content_types = tuple(c.lower() for c in content_types)
        self.passthrough_types = tuple(c.lower() for c in passthrough_types)
        self.audit_missing_content_type = audit_missing_content_type
        self.audit_responses = audit_responses
        self.audit_query = audit_query
        self.audit_headers = frozenset(h.lower().encode("latin-1") for h in audit_headers)
        self.audit_websocket = audit_websocket
        self._kinds: dict[str | None, str] = {}
        # Built with the application (under an ASGI server: at its lifespan
        # start-up), so the worker threads exist before the first request.
        workers()

    def _kind(self, content_type: str | None) -> str:
        # A service sees a handful of distinct Content-Type values: the answer
        # for each is kept (up to a bound, so that varied values cannot grow it).
        try:
            return self._kinds[content_type]
        except KeyError:
            pass
        media_type = _media_type(content_type)
        if media_type is None:
            kind = _TEXT if self.audit_missing_content_type else _PASS
        elif media_type == bodies.FORM:
            kind = _FORM
        elif media_type == bodies.MULTIPART:
            kind = _MULTIPART
        elif bodies.matches(media_type, self.content_types):
            kind = _TEXT
        elif bodies.matches(media_type, self.passthrough_types):
            kind = _PASS
        else:
            kind = _OTHER
        if len(self._kinds) < _KINDS_KEPT and kind != _MULTIPART:  # boundaries vary
            self._kinds[content_type] = kind
        return kind

    def _reader(self, kind: str, content_type: str | None) -> Callable[[bytes], bytes] | None:
        """What turns the body into the text audited; None for a body read
        as it is (an audited text type)."""
        if kind == _FORM:
            return bodies.form_text
        if kind == _MULTIPART:
            boundary = bodies.media_type(content_type)[1].get("boundary")
            return functools.partial(bodies.multipart_text, boundary=boundary)
        if kind == _OTHER:
            return bodies.as_text
        return None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            if scope["type"] == "websocket" and self.audit_websocket:
                await self._websocket(scope, receive, send)
                return
            await self.app(scope, receive, send)
            return
        if self.audit_responses:
            await self._guarding_responses(scope, receive, _ResponseAuditor(self, send))
            return
        await self._request(scope, receive, send)

    async def _guarding_responses(self, scope: Scope, receive: Receive,
                                  send: _ResponseAuditor) -> None:
        try:
            await self._request(scope, receive, send)
        except Exception as error:
            # A response refused or ended here: the application's next
            # message stopped it (an endless stream must not run on).
            if not (send.finished and _only_ended(error)):
                raise

    async def _request(self, scope: Scope, receive: Receive, send: Send) -> None:
        # The decision's trail block is synced by the trail's committer
        # thread while the loop goes on; the answer waits for it (finally).
        deferral = deferred_records()
        messages = None
        try:
            try:
                content_type, declared, encoding = _headers(scope)
                line = None
                if (self.audit_query and scope.get("query_string")) or self.audit_headers:
                    line = self._check_request_line(scope)
                kind = self._kind(content_type)
                if kind == _PASS or (self.methods is not None and scope["method"] not in self.methods):
                    self._record_line(line)
                else:
                    messages = await self._read(declared, receive)
                    if messages is None:
                        return  # the client went away before the body was complete
                    if not await self._audit_body(messages, encoding, kind, content_type):
                        self._record_line(line)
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
        await self.app(scope, receive if messages is None else _replay(messages, receive), send)

    async def _audit_body(self, messages: list[Message], encoding: str | None, kind: str,
                          content_type: str | None) -> bool:
        """Audits a request body read whole; raises _Refusal or _Decided when
        it must not pass. False when there was nothing to audit."""
        if len(messages) == 1 and not encoding and kind == _TEXT:
            # The common case, without a coroutine per step: one small
            # message is audited here, a large one off the loop.
            body = messages[0].get("body", b"")
            if len(body) > self.guard.inline_limit:
                await self._check([body], None)
                return True
            first = body[:1]
            if (first == b"\x00" or first >= b"\xfe" or body[1:2] == b"\x00"
                    or body[:3] == b"\xef\xbb\xbf"):
                # UTF-16 or UTF-32, or UTF-8 after a byte order mark: as JSON reads it
                body = _as_json_reads(body)
            if not body:
                return False
            self._decide(self.guard.check, body)
            return True
        return await self._check([m.get("body", b"") for m in messages], encoding,
                                 self._reader(kind, content_type)) is not None

    def _check_request_line(self, scope: Scope) -> tuple[Decision, bytes] | None:
        """Audits the query string and the chosen headers, as one decision,
        recorded at once only when it is not compliant: a compliant one is
        recorded only for a request whose body is not audited (see
        _record_line), so that a request leaves one block in the trail."""
        texts = []
        if self.audit_query and scope.get("query_string"):
            texts.append(bodies.form_text(scope["query_string"]))
        for key, value in scope.get("headers", ()):
            if key.lower() in self.audit_headers:
                texts.append(value.decode("latin-1").encode("utf-8"))
        if not texts:
            return None
        payload = b"\x00".join(texts)
        try:
            decision = self.guard.check(payload, record=False)
        except ValueError as error:
            raise _refusal_of(error) from None
        if not decision.compliant:
            self._record_line((decision, payload))
            if decision.blocked:
                raise _Decided(decision)
            return None
        return decision, payload

    def _record_line(self, line: tuple[Decision, bytes] | None) -> None:
        if line is None or self.guard.trail is None:
            return
        try:
            self.guard.record(*line)
        except RecordError as error:
            raise _refusal_of(error) from None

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

    async def _check(self, chunks: list[bytes], encoding: str | None,
                     reader: Callable[[bytes], bytes] | None = None) -> Decision | None:
        """Audits a body given as its chunks, read by ``reader`` (as JSON
        would be, by default); raises _Refusal or _Decided when it must not
        pass. A large body is never joined, decompressed or read on the
        event loop."""
        if encoding or reader is not None or _needs_decoding(chunks):
            if sum(len(c) for c in chunks) > self.guard.inline_limit:
                loop = asyncio.get_running_loop()
                payload = await loop.run_in_executor(workers(), _prepared, chunks, encoding,
                                                     self.max_body, reader)
            else:
                payload = _prepared(chunks, encoding, self.max_body, reader)
            chunks = [payload]
        if not any(chunks):
            return None
        # As in _request: the decision's block is synced off the loop (a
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

    async def _websocket(self, scope: Scope, receive: Receive, send: Send) -> None:
        """Audits each incoming message; a non-compliant or oversized one
        closes the connection and reaches the application as a disconnect."""
        closed = False

        async def close(code: int, reason: str) -> Message:
            nonlocal closed
            if not closed:
                closed = True
                await send({"type": "websocket.close", "code": code,
                            "reason": reason.encode("utf-8")[:123].decode("utf-8", "ignore")})
            return {"type": "websocket.disconnect", "code": code}

        async def guarded_receive() -> Message:
            if closed:
                return {"type": "websocket.disconnect", "code": 1008}
            message = await receive()
            if message["type"] != "websocket.receive":
                return message
            text = message.get("text")
            data = (text.encode("utf-8", "replace") if text is not None
                    else bodies.as_text(message.get("bytes") or b""))
            if len(data) > self.max_body:
                return await close(1009, f"message over {self.max_body} bytes")
            if data:
                try:
                    decision = await self.guard.acheck(data)
                except RecordError:
                    return await close(1011, "the decision could not be recorded")
                if decision.blocked:
                    return await close(1008, f"blocked by Tarvex: {', '.join(decision.rule_ids)}")
            return message

        async def guarded_send(message: Message) -> None:
            if not closed:  # once closed here, the application's later messages go nowhere
                await send(message)

        await self.app(scope, guarded_receive, guarded_send)


def _as_json_reads(body: bytes) -> bytes:
    try:
        return bodies.as_json_reads(body)
    except BodyError as error:
        raise _Refusal(400, "malformed_body", str(error)) from None


def _needs_decoding(chunks: list[bytes]) -> bool:
    """Whether a body's first bytes say JSON would read it as something
    other than UTF-8."""
    head = b""
    for chunk in chunks:
        head += chunk[:4 - len(head)]
        if len(head) >= 4:
            break
    return bodies.json_encoding(head) != "utf-8"


def _prepared(chunks: list[bytes], encoding: str | None, limit: int,
              reader: Callable[[bytes], bytes] | None) -> bytes:
    """The body joined, decompressed and read into the text audited."""
    data = chunks[0] if len(chunks) == 1 else b"".join(chunks)
    if encoding:
        data = decompress(data, encoding, limit)
    try:
        return bodies.as_json_reads(data) if reader is None else reader(data)
    except BodyError as error:
        raise _Refusal(400, "malformed_body", str(error)) from None


def _refusal_of(error: ValueError | RecordError) -> _Refusal:
    """The answer to an audit that raised: 400 for a body the engine refuses
    (not UTF-8), 503 for a decision that could not be recorded."""
    if isinstance(error, RecordError):
        return _Refusal(503, "audit_trail_unavailable",
                        f"the decision could not be recorded: {error}")
    return _Refusal(400, "invalid_payload", str(error))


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


class _ResponseEnded(Exception):
    """Raised to an application sending more of a response already refused
    or ended by the middleware."""


def _only_ended(error: BaseException) -> bool:
    """Whether an error is _ResponseEnded, alone or in a group of them (a
    framework's task group may wrap it)."""
    if isinstance(error, _ResponseEnded):
        return True
    inner = getattr(error, "exceptions", None)
    return bool(inner) and all(_only_ended(e) for e in inner)


class _ResponseAuditor:
    """Audits a response before the client sees it: a JSON one held back
    until it is complete (refused past ``max_body``), a streamed NDJSON or
    server-sent event one record by record, each released once audited."""

    def __init__(self, middleware: TarvexMiddleware, send: Send) -> None:
        self.middleware = middleware
        self.send = send
        self.start: Message | None = None
        self.chunks: list[bytes] = []
        self.size = 0
        self.mode: str | None = None  # "whole", "lines", "events"; None: passed on
        self.stream: bodies.EventStream | bodies.LineStream | None = None
        self.finished = False  # refused or ended here: the app's later messages go nowhere

    async def __call__(self, message: Message) -> None:
        if self.finished:
            raise _ResponseEnded()
        kind = message["type"]
        if kind == "http.response.start":
            content_type = encoding = None
            for key, value in message.get("headers", ()):
                key = key.lower()
                if key == b"content-type":
                    content_type = value.decode("latin-1")
                elif key == b"content-encoding":
                    encoding = value.decode("latin-1").strip().lower()
            media_type = _media_type(content_type)
            if media_type is not None:
                if bodies.matches(media_type, _RESPONSE_JSON):
                    self.mode = "whole"
                elif bodies.matches(media_type, _RESPONSE_LINES):
                    self.mode = "lines"
                    self.stream = bodies.LineStream(self.middleware.max_body)
                elif bodies.matches(media_type, _RESPONSE_EVENTS):
                    self.mode = "events"
                    self.stream = bodies.EventStream(self.middleware.max_body)
            if self.mode is not None:
                self.start = message
                if self.stream is not None and encoding not in (None, "", "identity"):
                    await self._refuse(_Refusal(502, "unaudited_response",
                                                f"cannot audit a {media_type} response with "
                                                f"Content-Encoding {encoding}"))
                return
        elif kind == "http.response.body" and self.mode == "whole":
            body = message.get("body", b"")
            self.size += len(body)
            if self.size > self.middleware.max_body:
                await self._refuse(_Refusal(502, "response_too_large",
                                            f"the response exceeds the limit of "
                                            f"{self.middleware.max_body} bytes"))
                return
            self.chunks.append(body)
            if not message.get("more_body", False):
                await self._finish()
            return
        elif kind == "http.response.body" and self.stream is not None:
            await self._records(message)
            return
        await self.send(message)

    async def _refuse(self, refusal: _Refusal) -> None:
        self.finished = True
        if self.start is not None:
            status = 503 if refusal.status == 503 else 502
            await _answer(self.send, status, {"error": refusal.error, "detail": refusal.detail})
        else:
            await self._end_stream({"error": refusal.error, "detail": refusal.detail})

    async def _finish(self) -> None:
        self.mode = None
        assert self.start is not None
        encoding = None
        for key, value in self.start.get("headers", ()):
            if key.lower() == b"content-encoding":
                encoding = value.decode("latin-1")
        try:
            await self.middleware._check(self.chunks, encoding)
        except _Refusal as refusal:
            status = 503 if refusal.status == 503 else 502
            await _answer(self.send, status, {"error": refusal.error, "detail": refusal.detail})
            return
        except _Decided as decided:
            await _answer(self.send, 502, decided.decision.to_json())
            return
        await self.send(self.start)
        await self.send({"type": "http.response.body", "body": b"".join(self.chunks)})

    async def _records(self, message: Message) -> None:
        """Audits each complete record of a streamed response, and passes on
        those that are compliant; the start waits for the first one."""
        assert self.stream is not None
        more = message.get("more_body", False)
        try:
            records = self.stream.feed(message.get("body", b""))
            if not more:
                rest = self.stream.end()
                if rest:
                    records.append(rest)  # a last record cut off: audited all the same
        except BodyError as error:
            await self._refuse(_Refusal(502, "response_too_large", str(error)))
            return
        released: list[bytes] = []
        for record in records:
            text = (bodies.event_data(record).encode("utf-8", "replace")
                    if self.mode == "events" else record)
            try:
                if text.strip():
                    await self.middleware._check([text], None, bodies.as_text)
            except _Refusal as refusal:
                await self._release(released, True)
                await self._refuse(refusal)
                return
            except _Decided as decided:
                await self._release(released, True)
                if self.start is not None:
                    await _answer(self.send, 502, decided.decision.to_json())
                    self.finished = True
                else:
                    await self._end_stream(decided.decision.to_json())
                return
            released.append(record)
        await self._release(released, more)
        if not more:
            self.finished = True

    async def _release(self, records: list[bytes], more: bool) -> None:
        """Passes on audited records; the start waits for the first one."""
        if not records and more:
            return
        if self.start is not None:
            await self.send(self.start)
            self.start = None
        await self.send({"type": "http.response.body", "body": b"".join(records),
                         "more_body": more})

    async def _end_stream(self, error: dict[str, Any]) -> None:
        """Ends a stream already under way with one error record in its own
        format, in place of the record that was refused."""
        self.finished = True
        data = json.dumps(error, ensure_ascii=False)
        record = (f"event: error\ndata: {data}\n\n" if self.mode == "events" else data + "\n")
        await self.send({"type": "http.response.body", "body": record.encode("utf-8")})
