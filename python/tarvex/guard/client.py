"""A guard for outgoing calls to OpenAI-compatible APIs, as an httpx transport.

It audits every request body (messages, tool definitions, anything else: a
body that is not OpenAI-shaped is audited as text) and the tool-call
arguments of the responses, streamed ones included, where the arguments
arrive as deltas: those are assembled, and the events that carry them are
held back until the call is complete and audited, so the agent never
receives a part of a blocked call. A blocked call raises
:class:`tarvex.Blocked`, carrying the verdict, healing payloads and
statutory references.

It plugs into the official ``openai`` client through ``http_client``::

    from openai import OpenAI
    from tarvex import client as guarded

    llm = OpenAI(http_client=guarded.http_client())
    llm_async = AsyncOpenAI(http_client=guarded.async_http_client())

That client retries a request whose transport raised, and (in many of its
versions) wraps unknown exceptions as connection errors. So a blocked
request is not raised inside the transport: the transport answers it with a
403 response marked ``x-should-retry: false``, whose ``raise_for_status``
raises :class:`tarvex.Blocked`. The client calls that method outside its
retry loop's exception handling, so the caller receives the block once, and
the decision is recorded once. ``raise_on_block=True`` raises from the
transport instead, for plain httpx callers.

Works with ``httpx`` and with ``httpx2`` (which recent ``openai`` releases
use); ``library`` picks one, by default ``httpx2`` when it is installed.
"""

from __future__ import annotations

import importlib
import json
from types import ModuleType
from typing import TYPE_CHECKING, Any

from tarvex.guard import Blocked, Decision, Guard
from tarvex.guard.bodies import EventStream, event_data

if TYPE_CHECKING:
    from collections.abc import AsyncIterator, Callable, Iterator

EXTRA = "tarvex[openai]"
# An event longer than this ends the stream with BodyError: memory stays
# bounded whatever the stream.
MAX_EVENT = 1 << 20
# Events held back behind a tool call that has not finished: past this size,
# the call's arguments so far are audited and the held events released; the
# next audit starts OVERLAP characters before the cut, so that a phrase across
# it is still seen.
WINDOW = 1 << 20
OVERLAP = 4096


def _library(name: str | None) -> ModuleType:
    names = [name] if name else ["httpx2", "httpx"]
    for candidate in names:
        try:
            return importlib.import_module(candidate)
        except ImportError:
            continue
    raise ImportError(f"tarvex.client needs httpx: pip install '{EXTRA}'", name=names[-1])


def _blocked_body(decision: Decision) -> bytes:
    return json.dumps(decision.to_json(), ensure_ascii=False).encode("utf-8")


def _tool_call_payload(calls: list[dict[str, str]]) -> bytes:
    """One payload for the tool calls of a response: each call's name and
    arguments, parsed when they are JSON so that escaped text is audited
    decoded."""
    shown = []
    for call in calls:
        arguments: Any = call.get("arguments", "")
        try:
            arguments = json.loads(arguments)
        except (ValueError, TypeError, RecursionError):
            pass
        shown.append({"name": call.get("name", ""), "arguments": arguments})
    return json.dumps({"tool_calls": shown}, ensure_ascii=False).encode("utf-8", "replace")


def _calls_of_message(document: Any) -> list[dict[str, str]]:
    calls = []
    if not isinstance(document, dict):
        return calls
    for choice in document.get("choices") or ():
        message = choice.get("message") if isinstance(choice, dict) else None
        if not isinstance(message, dict):
            continue
        for call in message.get("tool_calls") or ():
            function = call.get("function") if isinstance(call, dict) else None
            if isinstance(function, dict):
                calls.append({"name": str(function.get("name") or ""),
                              "arguments": str(function.get("arguments") or "")})
        legacy = message.get("function_call")
        if isinstance(legacy, dict):
            calls.append({"name": str(legacy.get("name") or ""),
                          "arguments": str(legacy.get("arguments") or "")})
    return calls


class _ToolCallAssembler:
    """Reads a server-sent event stream of chat-completion chunks, assembles
    the tool calls from their deltas, and holds back every event from the
    first tool-call delta until the calls are complete (a finish reason, the
    ``[DONE]`` event or the end of the stream) and audited."""

    def __init__(self, check: Callable[[bytes], Decision]) -> None:
        self.check = check
        self.events = EventStream(MAX_EVENT)
        self.held: list[bytes] = []
        self.held_size = 0
        self.calls: dict[tuple[int, int], dict[str, str]] = {}
        self.open: set[Any] = set()  # choices whose calls have no finish reason yet

    def feed(self, data: bytes) -> Iterator[bytes]:
        """The events ready to pass on; raises Blocked (after passing on what
        came before the blocked call), or BodyError for an event too long."""
        for event in self.events.feed(data):
            yield from self._event(event)

    def end(self) -> list[bytes]:
        rest = self.events.end()
        out = self._event(rest) if rest else []  # an event cut off: audited all the same
        return out + self._complete()

    def _event(self, event: bytes) -> list[bytes]:
        data = event_data(event).encode("utf-8", "replace")
        finished = data.strip() == b"[DONE]"
        carries_call = False
        if data and not finished:
            try:
                chunk = json.loads(data)
            except (ValueError, RecursionError):
                chunk = None
            for choice in (chunk.get("choices") or ()) if isinstance(chunk, dict) else ():
                if not isinstance(choice, dict):
                    continue
                carries_call |= self._deltas(choice)
                if choice.get("finish_reason") is not None:
                    self.open.discard(choice.get("index", 0))
            # With several choices, the calls are complete when every choice
            # that has one has finished.
            finished = not self.open
        # Once a call has started, everything after it waits for its audit,
        # so that the stream keeps its order.
        if carries_call or self.held:
            self.held.append(event)
            self.held_size += len(event)
            if finished:
                return self._complete()
            if self.held_size > WINDOW:
                return self._window()
            return []
        return [event]

    def _window(self) -> list[bytes]:
        """Audits the calls so far and releases the events held, keeping the
        end of each call's arguments for the next audit."""
        calls = {key: dict(call) for key, call in self.calls.items()}
        self._audit()
        for key, call in calls.items():
            call["arguments"] = call["arguments"][-OVERLAP:]
        self.calls = calls
        self.open = {index for index, _ in calls}
        out = self.held
        self.held = []
        self.held_size = 0
        return out

    def _complete(self) -> list[bytes]:
        if self.calls:
            self._audit()
        out = self.held
        self.held = []
        self.held_size = 0
        return out

    def _deltas(self, choice: dict[str, Any]) -> bool:
        delta = choice.get("delta")
        if not isinstance(delta, dict):
            return False
        index = choice.get("index", 0)
        found = False
        parts = list(delta.get("tool_calls") or ())
        if isinstance(delta.get("function_call"), dict):
            parts.append({"index": -1, "function": delta["function_call"]})
        for part in parts:
            if not isinstance(part, dict):
                continue
            function = part.get("function") or {}
            call = self.calls.setdefault((index, part.get("index", 0)),
                                         {"name": "", "arguments": ""})
            call["name"] += str(function.get("name") or "")
            call["arguments"] += str(function.get("arguments") or "")
            self.open.add(index)
            found = True
        return found

    def _audit(self) -> None:
        calls = [self.calls[key] for key in sorted(self.calls, key=repr)]
        self.calls = {}
        self.open = set()
        decision = self.check(_tool_call_payload(calls))
        if decision.blocked:
            self.held = []
            raise Blocked(decision)


def _is_event_stream(body: bytes, response: Any) -> bool:
    """Whether a response is read as an event stream: one served as such,
    or the answer to a request that asked for a stream, whatever its content
    type (the openai client parses those as events in either case)."""
    media_type = response.headers.get("content-type", "").split(";")[0].strip().lower()
    if media_type == "text/event-stream":
        return True
    if b'"stream"' not in body:
        return False
    try:
        document = json.loads(body)
    except (ValueError, RecursionError):
        return False
    return isinstance(document, dict) and bool(document.get("stream"))


_CLASSES: dict[str, tuple[type, type, type]] = {}


def _classes(library: ModuleType) -> tuple[type, type, type]:
    """The response and transport classes for one httpx library."""
    cached = _CLASSES.get(library.__name__)
    if cached is not None:
        return cached

    class BlockedResponse(library.Response):  # type: ignore[name-defined,misc]
        """403 with the decision; ``raise_for_status`` raises Blocked."""

        def __init__(self, decision: Decision) -> None:
            super().__init__(403, headers={"content-type": "application/json",
                                           "x-should-retry": "false"},
                             content=_blocked_body(decision))
            self.blocked = Blocked(decision)

        def raise_for_status(self) -> Any:
            raise self.blocked

    class GuardedStream(library.SyncByteStream):  # type: ignore[name-defined,misc]
        def __init__(self, inner: Any, assembler: _ToolCallAssembler) -> None:
            self.inner = inner
            self.assembler = assembler

        def __iter__(self) -> Iterator[bytes]:
            for data in self.inner:
                yield from self.assembler.feed(data)
            yield from self.assembler.end()

        def close(self) -> None:
            self.inner.close()

    class AsyncGuardedStream(library.AsyncByteStream):  # type: ignore[name-defined,misc]
        def __init__(self, inner: Any, assembler: _ToolCallAssembler) -> None:
            self.inner = inner
            self.assembler = assembler

        async def __aiter__(self) -> AsyncIterator[bytes]:
            async for data in self.inner:
                for out in self.assembler.feed(data):
                    yield out
            for out in self.assembler.end():
                yield out

        async def aclose(self) -> None:
            await self.inner.aclose()

    def blocked(decision: Decision, raise_on_block: bool) -> Any:
        if raise_on_block:
            raise Blocked(decision)
        return BlockedResponse(decision)

    def rebuilt(response: Any, stream: Any) -> Any:
        return library.Response(response.status_code, headers=response.headers, stream=stream,
                                extensions=response.extensions)

    class GuardTransport(library.BaseTransport):  # type: ignore[name-defined,misc]
        """Audits request bodies and response tool calls around ``inner``
        (by default the library's own HTTP transport)."""

        def __init__(self, guard: Guard | None = None, inner: Any = None, *,
                     raise_on_block: bool = False) -> None:
            self.guard = guard if guard is not None else Guard()
            self.inner = inner if inner is not None else library.HTTPTransport()
            self.raise_on_block = raise_on_block

        def handle_request(self, request: Any) -> Any:
            body = request.read()
            if body:
                decision = self.guard.check(body)
                if decision.blocked:
                    return blocked(decision, self.raise_on_block)
            response = self.inner.handle_request(request)
            if _is_event_stream(body, response):
                return rebuilt(response, GuardedStream(response.stream,
                                                       _ToolCallAssembler(self.guard.check)))
            raw = b"".join(response.stream)
            response.stream.close()
            calls = _calls_of_message(_json(library, response, raw))
            if calls:
                decision = self.guard.check(_tool_call_payload(calls))
                if decision.blocked:
                    return blocked(decision, self.raise_on_block)
            return rebuilt(response, library.ByteStream(raw))

        def close(self) -> None:
            self.inner.close()

    class AsyncGuardTransport(library.AsyncBaseTransport):  # type: ignore[name-defined,misc]
        """The asynchronous form of :class:`GuardTransport`."""

        def __init__(self, guard: Guard | None = None, inner: Any = None, *,
                     raise_on_block: bool = False) -> None:
            self.guard = guard if guard is not None else Guard()
            self.inner = inner if inner is not None else library.AsyncHTTPTransport()
            self.raise_on_block = raise_on_block

        async def handle_async_request(self, request: Any) -> Any:
            body = await request.aread()
            if body:
                decision = await self.guard.acheck(body)
                if decision.blocked:
                    return blocked(decision, self.raise_on_block)
            response = await self.inner.handle_async_request(request)
            if _is_event_stream(body, response):
                return rebuilt(response, AsyncGuardedStream(
                    response.stream, _ToolCallAssembler(self.guard.check)))
            raw = b"".join([chunk async for chunk in response.stream])
            await response.stream.aclose()
            calls = _calls_of_message(_json(library, response, raw))
            if calls:
                decision = await self.guard.acheck(_tool_call_payload(calls))
                if decision.blocked:
                    return blocked(decision, self.raise_on_block)
            return rebuilt(response, library.ByteStream(raw))

        async def aclose(self) -> None:
            await self.inner.aclose()

    _CLASSES[library.__name__] = (BlockedResponse, GuardTransport, AsyncGuardTransport)
    return _CLASSES[library.__name__]


def _json(library: ModuleType, response: Any, raw: bytes) -> Any:
    """The response's JSON document, decoded as the client will decode it
    (Content-Encoding included), whatever its content type (the openai client
    tries JSON on any); None when it is not JSON."""
    try:
        return library.Response(response.status_code, headers=response.headers,
                                content=raw).json()
    except (ValueError, RecursionError, library.DecodingError):
        return None


def GuardTransport(guard: Guard | None = None, inner: Any = None, *,  # noqa: N802
                   raise_on_block: bool = False, library: str | None = None) -> Any:
    """A transport for ``httpx.Client`` (or ``httpx2.Client``)."""
    return _classes(_library(library))[1](guard, inner, raise_on_block=raise_on_block)


def AsyncGuardTransport(guard: Guard | None = None, inner: Any = None, *,  # noqa: N802
                        raise_on_block: bool = False, library: str | None = None) -> Any:
    """A transport for ``httpx.AsyncClient`` (or ``httpx2.AsyncClient``)."""
    return _classes(_library(library))[2](guard, inner, raise_on_block=raise_on_block)


def http_client(guard: Guard | None = None, *, inner: Any = None, raise_on_block: bool = False,
                library: str | None = None, **client_options: Any) -> Any:
    """A client whose calls go through the guard; for ``OpenAI(http_client=...)``."""
    module = _library(library)
    transport = _classes(module)[1](guard, inner, raise_on_block=raise_on_block)
    return module.Client(transport=transport, **client_options)


def async_http_client(guard: Guard | None = None, *, inner: Any = None,
                      raise_on_block: bool = False, library: str | None = None,
                      **client_options: Any) -> Any:
    """An async client whose calls go through the guard; for ``AsyncOpenAI(http_client=...)``."""
    module = _library(library)
    transport = _classes(module)[2](guard, inner, raise_on_block=raise_on_block)
    return module.AsyncClient(transport=transport, **client_options)
