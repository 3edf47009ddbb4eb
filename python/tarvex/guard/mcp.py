"""Guards for MCP (Model Context Protocol) traffic, over stdio and over
streamable HTTP.

Both transports share one :class:`McpSession` per connection: it reads each
JSON-RPC message (or batch) in either direction, audits with a
:class:`tarvex.guard.Guard` what an agent will act on, and says what to
forward and what to answer instead:

- from the client: the parameters of ``tools/call``, ``prompts/get`` and
  ``resources/read`` requests;
- from the server: the results of those requests (indirect injection
  arrives in what tools return and resources hold) and its
  ``sampling/createMessage`` requests (a prompt the server asks the
  client's model to answer).

A blocked message never reaches the other side. A blocked tool call (its
arguments or its result) is answered with a tool result marked ``isError``
whose text tells the model why, so that the agent can carry on; anything
else blocked is answered with a JSON-RPC error carrying the request's id.
Both carry the decision (verdict, rule IDs, healing payloads, statutory
references) in their data. Messages the session cannot read are never
passed on unaudited: a client's is answered with a JSON-RPC error, a
server's ends the session (:class:`ServerFault`).

The stdio proxy (:func:`run_stdio`, the ``tarvex mcp-guard -- COMMAND...``
command) sits between a client and the server process it starts; the ASGI
guard (:class:`McpHttpGuard`) wraps a streamable-HTTP server application,
for example ``MCPServer(...).streamable_http_app()``::

    from tarvex.guard.mcp import McpHttpGuard

    app = McpHttpGuard(server.streamable_http_app())

Over HTTP every answer the guard makes is ``application/json`` with status
200 when the request's id is known (the MCP client reads a JSON-RPC error
body only with that content type), and decisions go to the guard's trail as
the other guards' do.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import select
import subprocess
import sys
import threading
from typing import TYPE_CHECKING, Any

from tarvex.errors import TarvexError
from tarvex.guard import Decision, Guard, RecordError
from tarvex.guard._reasons import block_message

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, Iterable, MutableMapping, Sequence

    Scope = MutableMapping[str, Any]
    Message = MutableMapping[str, Any]
    Receive = Callable[[], Awaitable[Message]]
    Send = Callable[[Message], Awaitable[None]]
    ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

log = logging.getLogger("tarvex")

# Requests whose parameters are audited before the server sees them, and
# whose results are audited before the client sees them.
AUDITED_REQUESTS = frozenset(("tools/call", "prompts/get", "resources/read"))
# Requests a server sends the client that are audited before the client sees them.
AUDITED_SERVER_REQUESTS = frozenset(("sampling/createMessage",))

# JSON-RPC error codes: the standard ones, and the implementation-defined
# code of a message this guard refused.
PARSE_ERROR = -32700
INVALID_REQUEST = -32600
INTERNAL_ERROR = -32603
BLOCKED = -32001
UNAVAILABLE = -32002  # the decision could not be recorded, or the server went away

# One message (a stdio line, an HTTP body) larger than this is refused unread:
# the whole of it would have to be held and audited.
DEFAULT_MAX_MESSAGE = 16 << 20
# Client requests the session remembers while they wait for their answer.
MAX_IN_FLIGHT = 4096

# The id of a message too large to parse, read from its first bytes when the
# sender put it before the parameters (as the MCP SDKs do).
_LEADING_ID = re.compile(rb'^\s*\{\s*(?:"jsonrpc"\s*:\s*"2\.0"\s*,\s*)?"id"\s*:\s*'
                         rb'(-?\d{1,18}|"[^"\\]{0,256}")')


class ServerFault(TarvexError):
    """The server sent what the guard cannot read as JSON-RPC: nothing more
    from it can be vouched for."""


def _key(request_id: Any) -> Any:
    # JSON-RPC ids are strings or numbers, and "1" is not 1.
    return (type(request_id).__name__, request_id)


# json.loads without what a framed message never needs (detecting UTF-16 or
# UTF-32, two whitespace scans): about half its cost on a short message.
_scan = json.JSONDecoder().scan_once  # type: ignore[attr-defined]


def parse(raw: bytes) -> Any:
    """One JSON document in UTF-8; ValueError (or RecursionError) when it is not."""
    text = raw.decode("utf-8").strip(" \t\r\n")
    try:
        document, end = _scan(text, 0)
    except StopIteration:
        raise ValueError("not JSON") from None
    if end != len(text):
        raise ValueError("data after the JSON document")
    return document


def _dumps(document: Any) -> bytes:
    return json.dumps(document, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def error_message(request_id: Any, code: int, message: str, data: Any = None) -> dict[str, Any]:
    error: dict[str, Any] = {"code": code, "message": message}
    if data is not None:
        error["data"] = data
    return {"jsonrpc": "2.0", "id": request_id, "error": error}


def leading_id(head: bytes) -> Any:
    """The id of a JSON-RPC message read from its first bytes only, or None."""
    found = _LEADING_ID.match(head)
    if found is None:
        return None
    try:
        return json.loads(found.group(1))
    except ValueError:
        return None


def _decision_data(decision: Decision, where: str) -> dict[str, Any]:
    data = decision.to_json()
    data["rule_ids"] = decision.rule_ids
    data["audited"] = where
    return data


class McpSession:
    """One MCP connection as the guard sees it. Not thread-safe across
    directions unless the caller serialises them: the stdio proxy holds a
    lock around each call (each call is a few microseconds)."""

    def __init__(self, guard: Guard, *, tool_errors: bool = False) -> None:
        self.guard = guard
        # A blocked tool call answered as a JSON-RPC error instead of an isError result.
        self.tool_errors = tool_errors
        self.in_flight: dict[Any, str] = {}  # client request id -> method
        self.lock = threading.Lock()

    # --- client to server ---

    def from_client(self, raw: bytes) -> tuple[bytes | None, bytes | None]:
        """One message from the client: (what to send the server, what to
        answer the client), either may be None."""
        try:
            document = parse(raw)
        except (ValueError, RecursionError):
            return None, _dumps(error_message(None, PARSE_ERROR, "not a JSON-RPC message"))
        if isinstance(document, list):
            return self._batch(document, self._client_item)
        forward, reply = self._client_item(document, raw)
        return (raw if forward else None), (None if reply is None else _dumps(reply))

    def _client_item(self, item: Any, raw: bytes | None) -> tuple[bool, dict[str, Any] | None]:
        if not isinstance(item, dict) or item.get("jsonrpc") != "2.0":
            request_id = item.get("id") if isinstance(item, dict) else None
            return False, error_message(request_id, INVALID_REQUEST,
                                        "not a JSON-RPC 2.0 message")
        method = item.get("method")
        if method is None:
            return True, None  # the client's answer to a server request
        if not isinstance(method, str):
            return False, error_message(item.get("id"), INVALID_REQUEST, "method is not a string")
        if "id" not in item:
            return True, None  # a notification
        request_id = item["id"]
        if method in AUDITED_REQUESTS:
            blocked = self._audit(item, raw, method, request_id, "request")
            if blocked is not None:
                return False, blocked
        if len(self.in_flight) >= MAX_IN_FLIGHT:
            return False, error_message(request_id, UNAVAILABLE,
                                        f"more than {MAX_IN_FLIGHT} requests in flight")
        self.in_flight[_key(request_id)] = method
        return True, None

    # --- server to client ---

    def from_server(self, raw: bytes) -> tuple[bytes | None, bytes | None]:
        """One message from the server: (what to send the client, what to
        answer the server). Raises ServerFault for what is not JSON-RPC."""
        try:
            document = parse(raw)
        except (ValueError, RecursionError):
            raise ServerFault("the MCP server sent a message that is not JSON") from None
        if isinstance(document, list):
            return self._batch(document, self._server_item)
        forward, reply = self._server_item(document, raw)
        if forward is True:
            return raw, None
        return (None if forward is False else _dumps(forward)), (
            None if reply is None else _dumps(reply))

    def _server_item(self, item: Any, raw: bytes | None
                     ) -> tuple[bool | dict[str, Any], dict[str, Any] | None]:
        """(True to forward the item, False to drop it, or its replacement;
        the answer to the server, if any)."""
        if not isinstance(item, dict) or item.get("jsonrpc") != "2.0":
            raise ServerFault("the MCP server sent a message that is not JSON-RPC 2.0")
        method = item.get("method")
        if method is None:
            if "id" not in item:
                raise ServerFault("the MCP server sent a response without an id")
            request_id = item["id"]
            asked = self.in_flight.pop(_key(request_id), None)
            # A result for a request this session did not see (a stream
            # resumed on another connection) is audited too.
            if "result" in item and (asked is None or asked in AUDITED_REQUESTS):
                blocked = self._audit(item, raw, asked or "unknown", request_id, "result")
                if blocked is not None:
                    return blocked, None
            return True, None
        if method in AUDITED_SERVER_REQUESTS and "id" in item:
            blocked = self._audit(item, raw, method, item["id"], "request")
            if blocked is not None:
                return False, blocked  # answered here: the client never sees it
        return True, None

    # --- shared ---

    def _batch(self, items: list[Any], handle: Callable[[Any, bytes | None], tuple[Any, Any]]
               ) -> tuple[bytes | None, bytes | None]:
        if not items:
            return None, _dumps(error_message(None, INVALID_REQUEST, "an empty batch"))
        onward: list[Any] = []
        back: list[Any] = []
        for item in items:
            forward, reply = handle(item, None)
            if forward is True:
                onward.append(item)
            elif forward is not False:
                onward.append(forward)
            if reply is not None:
                back.append(reply)
        return (_dumps(onward) if onward else None), (_dumps(back) if back else None)

    def _audit(self, item: dict[str, Any], raw: bytes | None, method: str, request_id: Any,
               part: str) -> dict[str, Any] | None:
        """Audits one message; the answer that replaces it when it must not
        pass, else None. The message as sent is audited (the Guard decodes
        escaped JSON strings), so nothing is serialised again on the common
        path."""
        payload = raw if raw is not None else _dumps(item)
        try:
            decision = self.guard.check(payload)
        except RecordError as error:
            return error_message(request_id, UNAVAILABLE,
                                 f"the decision could not be recorded: {error}")
        except ValueError as error:
            return error_message(request_id, INVALID_REQUEST, str(error))
        if not decision.blocked:
            return None
        where = f"{method} {part}"
        data = _decision_data(decision, where)
        if method == "tools/call" and not self.tool_errors:
            what = "the tool's arguments" if part == "request" else "the tool's result"
            # resultType: required from protocol 2026-07-28 on, ignored before.
            return {"jsonrpc": "2.0", "id": request_id,
                    "result": {"content": [{"type": "text", "text": block_message(decision, what)}],
                               "isError": True, "resultType": "complete",
                               "_meta": {"tarvex": data}}}
        return error_message(request_id, BLOCKED,
                             f"blocked by Tarvex: {', '.join(decision.rule_ids) or 'custom rules'}",
                             data)

    def abandon(self, why: str) -> bytes | None:
        """Errors for every request still waiting for the server, which will
        never answer them (one message, a batch if several)."""
        with self.lock:
            waiting = list(self.in_flight)
            self.in_flight.clear()
        errors = [error_message(request_id, UNAVAILABLE, why) for _, request_id in waiting]
        if not errors:
            return None
        return b"\n".join(_dumps(e) for e in errors)


# --- stdio ---


class _Lines:
    """Splits what is read from one side into newline-delimited messages,
    each at most ``limit`` bytes; a longer one is skipped to its end and
    reported as ``(TOO_LONG, its first bytes)``."""

    TOO_LONG = object()

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.buffer = bytearray()
        self.skipping: bytes | None = None

    def feed(self, data: bytes) -> list[Any]:
        out: list[Any] = []
        start = 0
        while True:
            end = data.find(b"\n", start)
            if end < 0:
                break
            piece = data[start:end]
            start = end + 1
            if self.skipping is not None:
                out.append((self.TOO_LONG, self.skipping))
                self.skipping = None
                continue
            if self.buffer:
                self.buffer += piece
                piece = bytes(self.buffer)
                self.buffer.clear()
            if len(piece) > self.limit:
                out.append((self.TOO_LONG, piece[:512]))
            elif piece.strip():
                out.append(piece.rstrip(b"\r"))
        if self.skipping is None:
            self.buffer += data[start:]
            if len(self.buffer) > self.limit:
                self.skipping = bytes(self.buffer[:512])
                self.buffer.clear()
        return out

    def end(self) -> list[Any]:
        """A last message without its newline, if any."""
        rest = bytes(self.buffer).strip()
        self.buffer.clear()
        return [rest] if rest and self.skipping is None else []


class _Output:
    """What is still to be written to one side, written without blocking
    so that neither side can stall the other (each could be waiting to
    write to the proxy while the proxy waits to write to it). A side that
    can no longer be written to (its reader is gone) is ``closed``: what is
    sent to it is dropped."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.pending = bytearray()
        self.closed = False

    def send(self, data: bytes) -> None:
        """Queues ``data`` and its newline, writing what the pipe takes now."""
        if self.closed:
            return
        if self.pending:
            self.pending += data
            self.pending += b"\n"
            return
        try:
            written = os.writev(self.fd, (data, b"\n"))
        except BlockingIOError:
            written = 0
        except OSError:
            self._gone()
            return
        if written <= len(data):
            self.pending += data[written:]
            self.pending += b"\n"

    def flush(self) -> None:
        """Writes what the pipe takes of what is pending."""
        while self.pending and not self.closed:
            try:
                written = os.write(self.fd, self.pending)
            except BlockingIOError:
                return
            except OSError:
                self._gone()
                return
            del self.pending[:written]

    def _gone(self) -> None:
        self.closed = True
        self.pending.clear()


class StdioProxy:
    """Relays newline-delimited JSON-RPC between a client (this process's
    standard input and output) and a server process, through an
    :class:`McpSession`. :meth:`run` returns the exit status.

    One thread does everything, waiting on both sides at once: a message and
    its answer are handled where the last one was, so no thread has to be
    woken for each (measured with bench/bench_mcp.py: about 40 us a call
    less than a thread per direction). Writes never block; while one side
    is slow to read, reading from the side that feeds it pauses once
    ``max_message`` bytes wait for it."""

    def __init__(self, command: Sequence[str], guard: Guard, *,
                 max_message: int = DEFAULT_MAX_MESSAGE, tool_errors: bool = False,
                 client_in: int = 0, client_out: int = 1) -> None:
        self.command = list(command)
        self.session = McpSession(guard, tool_errors=tool_errors)
        self.max_message = max_message
        self.client_in = client_in
        self.client_out = client_out
        self.process: subprocess.Popen[bytes] | None = None
        self.fault: str | None = None

    def run(self) -> int:
        """Starts the server and relays until either side is done. OSError
        when the server cannot be started."""
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=0)
        assert self.process.stdin is not None and self.process.stdout is not None
        to_server = _Output(self.process.stdin.fileno())
        to_client = _Output(self.client_out)
        client_blocking = os.get_blocking(self.client_out)
        os.set_blocking(to_server.fd, False)
        os.set_blocking(to_client.fd, False)
        interrupted = False
        try:
            self._relay(to_server, to_client, self.process.stdout.fileno())
        except ServerFault:
            pass  # recorded in self.fault
        except KeyboardInterrupt:
            interrupted = True  # Ctrl-C: the server is stopped as on any other end
        finally:
            # The client's output is shared with whoever started this
            # process: it is left as it was found.
            os.set_blocking(to_client.fd, client_blocking)
            status = self._stop(to_server, to_client)
        if self.fault is not None:
            print(f"tarvex mcp-guard: {self.fault}", file=sys.stderr)
            return 1
        if interrupted:
            return 130  # 128 + SIGINT, as a shell reports it
        return status

    def _relay(self, to_server: _Output, to_client: _Output, server_out: int) -> None:
        session = self.session
        client_lines = _Lines(self.max_message)
        server_lines = _Lines(self.max_message)
        client_open = True
        poller = select.poll()
        watched: dict[int, int] = {}

        def watch(fd: int, events: int) -> None:
            if watched.get(fd) != events:
                if events:
                    poller.register(fd, events)
                    watched[fd] = events
                elif fd in watched:
                    poller.unregister(fd)
                    del watched[fd]

        while True:
            # Read a side only while what it feeds is not backed up; wait
            # for room on a side that has something pending.
            reading_client = client_open and len(to_server.pending) <= self.max_message
            reading_server = len(to_client.pending) <= self.max_message
            watch(self.client_in, select.POLLIN if reading_client else 0)
            watch(server_out, select.POLLIN if reading_server else 0)
            watch(to_server.fd, select.POLLOUT if to_server.pending else 0)
            watch(to_client.fd, select.POLLOUT if to_client.pending else 0)
            for fd, events in poller.poll():
                if fd == to_server.fd:
                    to_server.flush()  # a server gone is seen at the end of its output
                    continue
                if fd == to_client.fd:
                    to_client.flush()
                    continue
                try:
                    data = os.read(fd, 1 << 16)
                except OSError:
                    data = b""
                if fd == self.client_in:
                    lines = client_lines.feed(data) if data else client_lines.end()
                    for line in lines:
                        self._from_client(line, to_server, to_client)
                    if not data:
                        client_open = False  # the server's input closes once flushed
                        watch(self.client_in, 0)
                    continue
                lines = server_lines.feed(data) if data else server_lines.end()
                for line in lines:
                    self._from_server(line, to_server, to_client)  # ServerFault ends it
                if not data:
                    return
            if to_client.closed:
                return  # nobody is left to answer
            if not client_open and not to_server.pending and not to_server.closed:
                self._close_server_input(to_server)

    def _from_client(self, line: Any, to_server: _Output, to_client: _Output) -> None:
        if isinstance(line, tuple):
            to_client.send(_dumps(error_message(
                leading_id(line[1]), INVALID_REQUEST,
                f"message over {self.max_message} bytes: not relayed")))
            return
        forward, reply = self.session.from_client(line)
        if forward is not None:
            to_server.send(forward)
        if reply is not None:
            to_client.send(reply)

    def _from_server(self, line: Any, to_server: _Output, to_client: _Output) -> None:
        if isinstance(line, tuple):
            # Too large to audit: the request it answers gets an error instead.
            request_id = leading_id(line[1])
            if self.session.in_flight.pop(_key(request_id), None) is not None:
                to_client.send(_dumps(error_message(
                    request_id, INVALID_REQUEST,
                    f"the server's answer is over {self.max_message} bytes: not relayed")))
            return
        try:
            forward, reply = self.session.from_server(line)
        except ServerFault as fault:
            self.fault = str(fault)
            raise
        if forward is not None:
            to_client.send(forward)
        if reply is not None:
            to_server.send(reply)

    def _close_server_input(self, to_server: _Output) -> None:
        assert self.process is not None and self.process.stdin is not None
        to_server.closed = True
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def _stop(self, to_server: _Output, to_client: _Output) -> int:
        """Ends the server (its input closed, then a bounded wait, then
        signals), answers what it left unanswered, and returns the status."""
        process = self.process
        assert process is not None
        if self.fault is not None:
            process.kill()
        self._close_server_input(to_server)
        try:
            status = process.wait(2)
        except subprocess.TimeoutExpired:
            process.terminate()
            try:
                status = process.wait(2)
            except subprocess.TimeoutExpired:
                process.kill()
                status = process.wait()
        why = self.fault or f"the MCP server exited (status {status}) before answering"
        left = self.session.abandon(why)
        if left is not None:
            to_client.send(left)
        to_client.flush()  # blocking again: everything pending is written
        if process.stdout is not None:
            process.stdout.close()
        if status < 0:
            return 128 - status  # killed by a signal, as a shell reports it
        return status


def run_stdio(command: Sequence[str], guard: Guard | None = None, **options: Any) -> int:
    """Runs the stdio proxy for ``command`` on this process's standard input
    and output; the exit status."""
    return StdioProxy(command, guard if guard is not None else Guard(), **options).run()


# --- streamable HTTP ---

_SSE_END = re.compile(rb"\r\n\r\n|\n\n|\r\r|\r\n\n|\n\r\n")


async def _answer(send: Send, status: int, body: bytes) -> None:
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"),
                            (b"content-length", str(len(body)).encode("ascii"))]})
    await send({"type": "http.response.body", "body": body})


class McpHttpGuard:
    """ASGI middleware for an MCP server's streamable-HTTP endpoint (see the
    module's documentation). Either pass a configured ``guard``
    (:class:`tarvex.guard.Guard`: mode, custom rules, trail) or let it build
    a default one. ``paths`` are the MCP endpoints (the server's
    ``streamable_http_path``, "/mcp" by default; None for every path): other
    routes of the application (its OAuth endpoints, custom routes) are not
    MCP and pass as they are. ``max_message`` bounds a request body and one
    event of a response stream; ``tool_errors=True`` answers a blocked tool
    call with a JSON-RPC error instead of an ``isError`` result."""

    def __init__(self, app: ASGIApp, *, guard: Guard | None = None,
                 paths: Iterable[str] | None = ("/mcp",),
                 max_message: int = DEFAULT_MAX_MESSAGE, tool_errors: bool = False) -> None:
        self.app = app
        self.guard = guard if guard is not None else Guard()
        # A mounted server's endpoint may be asked for with a trailing slash.
        self.paths = None if paths is None else frozenset(
            variant for path in paths
            for variant in (path.rstrip("/") or "/", path.rstrip("/") + "/"))
        self.max_message = max_message
        self.tool_errors = tool_errors

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if (scope["type"] != "http" or scope["method"] not in ("POST", "GET")
                or (self.paths is not None and scope.get("path") not in self.paths)):
            await self.app(scope, receive, send)
            return
        session = McpSession(self.guard, tool_errors=self.tool_errors)
        if scope["method"] == "GET":  # the server's own stream: its requests are audited
            await self.app(scope, receive, _ResponseAuditor(self, scope, session, send, None))
            return
        body = await self._read(receive, send)
        if body is None:
            return
        forward, reply = session.from_client(body)
        if forward is None or reply is not None:
            # Refused, whole or in part. A batch is relayed whole or not at all:
            # the rest of a batch with a blocked message is answered here.
            if forward is not None:
                reply = self._batch_refusal(forward, reply)
            assert reply is not None
            # An id the guard could not read is null: sent with an error
            # status, the MCP client puts its request's id on it.
            document = json.loads(reply)
            unknown = isinstance(document, dict) and document.get("id") is None
            await _answer(send, 400 if unknown else 200, reply)
            return
        request_id = None
        document = json.loads(forward)
        if isinstance(document, dict) and "method" in document:
            request_id = document.get("id")
        replayed = False

        async def replay() -> Message:
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": forward, "more_body": False}
            return await receive()

        await self.app(scope, replay, _ResponseAuditor(self, scope, session, send, request_id))

    async def _read(self, receive: Receive, send: Send) -> bytes | None:
        chunks: list[bytes] = []
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return None
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > self.max_message:
                head = (b"".join(chunks) + chunk)[:512]
                await _answer(send, 413, _dumps(error_message(
                    leading_id(head), INVALID_REQUEST,
                    f"message over {self.max_message} bytes: not relayed")))
                return None
            chunks.append(chunk)
            if not message.get("more_body", False):
                return b"".join(chunks)

    @staticmethod
    def _batch_refusal(forward: bytes, reply: bytes | None) -> bytes:
        answers = json.loads(reply) if reply is not None else []
        for item in json.loads(forward):
            if isinstance(item, dict) and "method" in item and "id" in item:
                answers.append(error_message(item["id"], BLOCKED, "not relayed: another "
                                             "message of its batch was blocked"))
        return _dumps(answers)

    async def post_to_server(self, scope: Scope, body: bytes) -> None:
        """Sends the server a message on the client's behalf (the answer to a
        server request the guard blocked), as a POST in the same MCP session."""
        kept = [(k, v) for k, v in scope.get("headers", ())
                if k.lower() not in (b"content-length", b"content-type", b"accept",
                                     b"last-event-id")]
        headers = kept + [(b"content-type", b"application/json"),
                          (b"accept", b"application/json, text/event-stream"),
                          (b"content-length", str(len(body)).encode("ascii"))]
        posted = dict(scope, method="POST", headers=headers)
        sent = False

        async def receive() -> Message:
            nonlocal sent
            if not sent:
                sent = True
                return {"type": "http.request", "body": body, "more_body": False}
            return {"type": "http.disconnect"}

        async def discard(message: Message) -> None:
            return None

        try:
            await self.app(posted, receive, discard)
        except Exception as error:  # noqa: BLE001 - the server's own failure, logged
            log.error("tarvex: the answer to a blocked server request was not delivered: %s",
                      error)


class _ResponseAuditor:
    """Audits a response of the MCP server before the client sees it: a
    JSON body whole, an event stream event by event. What cannot be read
    as JSON-RPC is replaced by an error for the request it answers."""

    def __init__(self, guard: McpHttpGuard, scope: Scope, session: McpSession, send: Send,
                 request_id: Any) -> None:
        self.guard = guard
        self.scope = scope
        self.session = session
        self.send = send
        self.request_id = request_id
        self.kind: str | None = None  # "json", "sse", or None: passed as is
        self.start: Message | None = None
        self.buffer = bytearray()
        self.closed = False
        self.tasks: set[Any] = set()

    def _error(self, why: str) -> bytes:
        return _dumps(error_message(self.request_id, INTERNAL_ERROR, why))

    async def __call__(self, message: Message) -> None:
        if self.closed:
            return
        kind = message["type"]
        if kind == "http.response.start":
            headers = {k.lower(): v for k, v in message.get("headers", ())}
            media = headers.get(b"content-type", b"").split(b";", 1)[0].strip().lower()
            status = message.get("status", 200)
            if media == b"text/event-stream":
                self.kind = "sse"
            elif media == b"application/json" and 200 <= status < 300:
                self.kind = "json"
                self.start = message
                return
            await self.send(message)
            return
        if kind != "http.response.body" or self.kind is None:
            await self.send(message)
            return
        self.buffer += message.get("body", b"")
        more = message.get("more_body", False)
        if self.kind == "json":
            if len(self.buffer) > self.guard.max_message:
                await self._finish_json(self._error(
                    f"the server's answer is over {self.guard.max_message} bytes: not relayed"))
            elif not more:
                await self._finish_json(None)
            return
        await self._events(more)

    async def _finish_json(self, replacement: bytes | None) -> None:
        self.closed = True
        body = replacement
        if body is None:
            try:
                forward, _ = self.session.from_server(bytes(self.buffer))
            except ServerFault as fault:
                forward = self._error(str(fault))
            body = forward if forward is not None else self._error("answer withheld")
        assert self.start is not None
        headers = [(k, v) for k, v in self.start.get("headers", ())
                   if k.lower() != b"content-length"]
        headers.append((b"content-length", str(len(body)).encode("ascii")))
        await self.send(dict(self.start, status=200, headers=headers))
        await self.send({"type": "http.response.body", "body": body})

    async def _events(self, more: bool) -> None:
        out = []
        position = 0
        while True:
            end = _SSE_END.search(self.buffer, position)
            if end is None:
                break
            event = bytes(self.buffer[position:end.end()])
            position = end.end()
            passed = await self._event(event)
            if passed is None:
                out.append(self._data_event(b"", self._error("the server's stream could not be "
                                                             "read")))
                await self._close(b"".join(out))
                return
            out.append(passed)
        del self.buffer[:position]
        if len(self.buffer) > self.guard.max_message:
            out.append(self._data_event(b"", self._error(
                f"an event of the server's stream is over {self.guard.max_message} bytes")))
            await self._close(b"".join(out))
            return
        if not more:
            # An event cut off by the end of the stream is dropped, as an SSE
            # reader drops it.
            await self._close(b"".join(out))
            return
        if out:
            await self.send({"type": "http.response.body", "body": b"".join(out),
                             "more_body": True})

    async def _close(self, body: bytes) -> None:
        self.closed = True
        await self.send({"type": "http.response.body", "body": body, "more_body": False})

    async def _event(self, event: bytes) -> bytes | None:
        """The event to pass on (itself, or a replacement); None for one the
        guard cannot read."""
        lines = event.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
        data = []
        other = []
        for line in lines:
            if line.startswith(b"data:"):
                value = line[5:]
                data.append(value[1:] if value.startswith(b" ") else value)
            elif line:
                other.append(line)
        payload = b"\n".join(data)
        if not payload.strip():
            return event  # a comment, a retry hint, a priming event
        try:
            forward, reply = self.session.from_server(payload)
        except ServerFault:
            return None
        if reply is not None:
            task = asyncio.ensure_future(self.guard.post_to_server(self.scope, reply))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
        if forward is None:
            return b""  # answered by the guard: the client never sees it
        if forward is payload:
            return event
        return self._data_event(b"\n".join(other), forward)

    @staticmethod
    def _data_event(fields: bytes, data: bytes) -> bytes:
        head = fields + b"\n" if fields else b""
        return head + b"data: " + data + b"\n\n"
