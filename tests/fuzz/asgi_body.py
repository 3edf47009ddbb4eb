"""Request bodies through the ASGI middleware, in process.

Each input gives the request's headers (Content-Type, Content-Length,
Content-Encoding), the body limit, the limit for auditing on the event loop,
how the body is cut into messages, whether the client goes away, and the body
(sent as is, or gzip- or deflate-compressed when the input asks). Properties:

- the middleware never raises and never answers 500: it answers once (400,
  403, 413 or 415), hands the request on, or stops for a client that left;
- the application receives exactly the messages the client sent;
- a body (or a declared length) over the limit, or one that expands past it,
  is never handed on; what is audited is the decompressed body;
- a body of a text type is audited in the encoding json.loads detects in it
  (UTF-16 and UTF-32 too); one that does not decode so is answered 400, one
  that does never is for its text;
- for a JSON body, the strings audited besides the body are the decoded keys
  and values of a walk over json.loads() (only with escapes: without, the
  body's own text holds every one of them), then the string values joined in
  document order when there are several;
- form bodies and bodies of types not known to be text are audited (read as
  the application would), and types passed through are not.
"""

import asyncio
import collections
import gzip
import json
import os
import sys
import tempfile
import zlib

import atheris

with atheris.instrument_imports():
    from tarvex.asgi import TarvexMiddleware
    from tarvex.guard import _STRING_SEPARATOR as SEPARATOR
    from tarvex.guard import Guard

from tarvex_core_rs import TarvexEngine  # noqa: E402

# (Content-Type, how the middleware reads it: "text", "form", "other" or
# "pass" for a type that passes unaudited)
CONTENT_TYPES = [(None, "text"), ("application/json", "text"),
                 ("Application/JSON; charset=utf-8", "text"), ("text/plain", "text"),
                 ("application/x-www-form-urlencoded", "form"),
                 ("application/vnd.api+json", "text"), ("application/octet-stream", "other"),
                 ("image/png", "pass")]
ENCODINGS = [None, "gzip", "deflate", "identity", "gzip, identity", "x-gzip", "br", "GZIP"]


class RecordingEngine:
    """The real engine, noting every payload it audits."""

    def __init__(self, engine):
        self.engine = engine
        self.audited = []

    def audit_payload(self, payload):
        self.audited.append(payload)
        return self.engine.audit_payload(payload)

    async def audit_payload_async(self, payload):
        self.audited.append(payload)
        return await self.engine.audit_payload_async(payload)

    def __getattr__(self, name):
        return getattr(self.engine, name)


def scratch_engine():
    """An engine made in a scratch directory (it creates its journal's
    directory in the working one); libFuzzer's paths stay relative to ours."""
    here = os.getcwd()
    os.chdir(tempfile.mkdtemp(prefix="tarvex-fuzz-"))
    try:
        return TarvexEngine()
    finally:
        os.chdir(here)


ENGINE = RecordingEngine(scratch_engine())
LOOP = asyncio.new_event_loop()


def reference_strings(document):
    """Every string of a JSON document, keys included (in no set order)."""
    found, stack = [], [document]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            found.append(item)
        elif isinstance(item, dict):
            found.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return found


def reference_values(document):
    """The string values of a JSON document (not its keys), in document order."""
    if isinstance(document, str):
        return [document]
    if isinstance(document, dict):
        return [v for value in document.values() for v in reference_values(value)]
    if isinstance(document, list):
        return [v for item in document for v in reference_values(item)]
    return []


def reference_inflate(raw, coding):
    """The body decoded by the standard library, or None when malformed."""
    try:
        if coding in ("gzip", "x-gzip"):
            out = b""
            while raw:
                inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
                out += inflater.decompress(raw)
                if not inflater.eof:
                    return None
                raw = inflater.unused_data
            return out
        try:
            return zlib.decompress(raw)
        except zlib.error:
            return zlib.decompress(raw, -zlib.MAX_WBITS)
    except zlib.error:
        return None


def split_body(body, cuts):
    pieces, at = [], 0
    for cut in cuts:
        if at + cut >= len(body):
            break
        pieces.append(body[at:at + cut])
        at += cut
    pieces.append(body[at:])
    return pieces


# Input: seven bytes choose the request's shape (each indexes its table
# modulo its length), the rest is the body.
MAX_BODIES = [1 << 20, 4096, 200, 16, 0]
INLINE_LIMITS = [1 << 16, 64, 0]
LENGTHS = ["true", "none", "true", "none", "over", "garbage"]
SHAPE = 7


def test_one_input(data):
    if len(data) < SHAPE:
        return
    content_type, reading = CONTENT_TYPES[data[0] % len(CONTENT_TYPES)]
    encoding = ENCODINGS[data[1] % len(ENCODINGS)]
    compress = data[2] % 3  # 0: as is, 1: gzip, 2: zlib deflate
    max_body = MAX_BODIES[data[3] % len(MAX_BODIES)]
    inline_limit = INLINE_LIMITS[data[4] % len(INLINE_LIMITS)]
    length_kind = LENGTHS[data[5] % len(LENGTHS)]
    disconnect = data[5] >= 0xF0
    cuts = [1 + (data[6] >> shift & 0x3) * 7 for shift in range(0, data[6] >> 6 << 1, 2)]
    body = data[SHAPE:]
    if compress == 1:
        body = gzip.compress(body, mtime=0)
    elif compress == 2:
        body = zlib.compress(body)

    headers = []
    if content_type is not None:
        headers.append((b"content-type", content_type.encode()))
    if encoding is not None:
        headers.append((b"content-encoding", encoding.encode()))
    declared = {"none": None, "true": str(len(body)), "over": str(len(body) * 3 + 1),
                "garbage": "12x"}[length_kind]
    if declared is not None:
        headers.append((b"content-length", declared.encode()))

    pieces = split_body(body, cuts)
    sent = [{"type": "http.request", "body": p, "more_body": i < len(pieces) - 1}
            for i, p in enumerate(pieces)]
    if disconnect:
        sent[-1] = dict(sent[-1], more_body=True)
    incoming = collections.deque(sent + ([{"type": "http.disconnect"}] if disconnect else []))
    received, answers, app_calls = [], [], []

    async def receive():
        if incoming:
            return incoming.popleft()
        return {"type": "http.disconnect"}

    async def send(message):
        answers.append(message)

    async def app(scope, app_receive, app_send):
        app_calls.append(scope)
        while True:
            message = await app_receive()
            if message["type"] != "http.request":
                break
            received.append(message)
            if not message.get("more_body", False):
                break
        await app_send({"type": "http.response.start", "status": 204, "headers": []})
        await app_send({"type": "http.response.body", "body": b""})

    ENGINE.audited.clear()
    middleware = TarvexMiddleware(app, guard=Guard(engine=ENGINE, inline_limit=inline_limit),
                                  max_body=max_body)
    scope = {"type": "http", "method": "POST", "path": "/", "headers": headers}
    LOOP.run_until_complete(middleware(scope, receive, send))

    # One outcome, never a 500.
    statuses = [m["status"] for m in answers if m["type"] == "http.response.start"]
    assert len(statuses) <= 1, statuses
    if app_calls:
        assert statuses == [204], statuses
        assert received == sent, "the application receives the messages sent"
    elif statuses:
        assert statuses[0] in (400, 403, 413, 415), statuses
    else:
        assert disconnect, "no answer only for a client that left"
    status = statuses[0] if statuses and not app_calls else None

    if reading == "pass":
        assert app_calls and not ENGINE.audited
        return
    if declared is not None and declared.isdigit() and int(declared) > max_body:
        assert status == 413, "a declared length over the limit is refused"
        return
    if len(body) > max_body and not disconnect:
        assert status == 413 or (declared is not None and not declared.isdigit()), \
            "a body over the limit is refused"
    if not ENGINE.audited:
        return
    assert len(ENGINE.audited) == 1
    audited = ENGINE.audited[0]

    # The audited payload is the decompressed body, within the limit.
    codings = [c.strip().lower() for c in (encoding or "").split(",") if c.strip()]
    codings = [c for c in codings if c != "identity"]
    payload = body
    if codings:
        payload = reference_inflate(body, codings[0])
        assert payload is not None, "a malformed stream is never audited"
    assert len(payload) <= max_body, "nothing past the limit is audited"
    if reading != "text":
        assert status != 400 or reading == "form" or codings, \
            "a body not known to be text is read, never refused for its text"
        return

    encoding_read = json.detect_encoding(payload)
    if encoding_read != "utf-8":
        try:
            payload = payload.decode(encoding_read, "surrogatepass").encode("utf-8", "replace")
        except UnicodeDecodeError:
            assert status == 400, "a body that does not decode as JSON reads it is answered 400"
            return
    assert audited.startswith(payload), "the body is audited as JSON reads it"

    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        assert status == 400, "a body that is not UTF-8 is answered 400"
        return
    assert status != 400, "a UTF-8 body is audited, not refused"

    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        return
    strings = reference_strings(document)
    values = reference_values(document)
    joined = "".join(values).encode("utf-8", "replace") if len(values) > 1 else None
    extra = audited[len(payload):]
    separator = SEPARATOR.encode()
    if b"\\" not in payload:
        for s in strings:
            assert s.encode("utf-8") in payload, "the body holds every string"
        if joined is None or not isinstance(document, (dict, list)):
            assert not extra, "without escapes the body alone is audited"
        else:
            # Of a long value only its ends are joined (its middle is in the body).
            edge = 256
            ends = [v if len(v) <= 2 * edge else v[:edge] + b"\0" + v[-edge:]
                    for v in (value.encode("utf-8") for value in values)]
            assert extra == separator + b"".join(ends), "the string values are audited joined"
        return
    assert extra.startswith(separator), "decoded strings follow the body"
    got = collections.Counter(extra[len(separator):].split(separator))
    want = collections.Counter()
    for s in strings + ([joined.decode("utf-8", "replace")] if joined is not None else []):
        want.update(s.encode("utf-8", "replace").split(separator))
    if not strings:
        want = collections.Counter([b""])
    assert got == want, "the decoded keys and values are audited, and the values joined"


atheris.Setup(sys.argv, test_one_input)
atheris.Fuzz()
