"""What text of a request is audited: a body read as its receiver will read it.

The guards audit what the application acts on, so a body is turned into
the text an application's own parser will see before the guard decides:

- a JSON body in the encoding ``json.loads`` detects in it (UTF-8, or
  UTF-16 or UTF-32 with or without a byte order mark), audited as UTF-8;
- a form body (``application/x-www-form-urlencoded``) split into fields at
  ``&`` (and, when there are any, at ``;`` as well: some parsers split
  there), each name and value percent-decoded with ``+`` as a space, as
  Starlette reads them (an invalid escape stays as written);
- a ``multipart/form-data`` body: every part's name and file name, and the
  content of each part that is text (a field, or a file whose type is text);
- a query string read as a form body is.

The fields of a form, like the strings of a JSON document, are audited
one by one and joined, so that a phrase split across two fields is seen
(see :func:`tarvex.guard.json_strings`).

Everything here is pure: bytes in, bytes out, :class:`BodyError` for a body
that no parser would read the same way twice (answered with 400).
"""

from __future__ import annotations

import json
import re
from urllib.parse import unquote_plus

from tarvex.errors import TarvexError
from tarvex.guard import _STRING_SEPARATOR as SEPARATOR

# Media types whose body the application reads as JSON.
JSON_TYPES = ("application/json", "+json")
FORM = "application/x-www-form-urlencoded"
MULTIPART = "multipart/form-data"
# Media types of multipart file parts whose content is audited: an entry
# ending in "/" is a prefix, one starting with "+" a suffix.
TEXT_PART_TYPES = ("text/", "application/json", "+json", "+xml", "application/xml", FORM,
                   "application/x-ndjson", "application/javascript", "application/yaml")
# A multipart body with more parts, or a part with a longer header block, is
# refused: both bound the work one body can cause.
MAX_PARTS = 1000
MAX_PART_HEADERS = 8 * 1024


class BodyError(TarvexError, ValueError):
    """A body or stream the guard refuses to guess about (the middleware
    answers 400; the client guard raises it from the stream)."""


def media_type(value: str | None) -> tuple[str | None, dict[str, str]]:
    """The media type of a Content-Type value, lower case, and its parameters
    (names lower case, quotes removed)."""
    if value is None:
        return None, {}
    kind, _, rest = value.partition(";")
    parameters = {}
    if rest:
        for item in _split_parameters(rest):
            name, equals, content = item.partition("=")
            if equals:
                content = content.strip()
                if len(content) >= 2 and content[0] == content[-1] == '"':
                    content = content[1:-1].replace('\\"', '"').replace("\\\\", "\\")
                parameters[name.strip().lower()] = content
    return kind.strip().lower(), parameters


def _split_parameters(text: str) -> list[str]:
    # At semicolons outside quoted strings.
    items: list[str] = []
    current: list[str] = []
    quoted = escaped = False
    for char in text:
        if escaped:
            escaped = False
        elif char == "\\" and quoted:
            escaped = True
        elif char == '"':
            quoted = not quoted
        elif char == ";" and not quoted:
            items.append("".join(current))
            current = []
            continue
        current.append(char)
    items.append("".join(current))
    return items


def matches(kind: str, accepted: tuple[str, ...]) -> bool:
    """Whether a media type is one of ``accepted`` (prefixes end in "/",
    structured-syntax suffixes start with "+")."""
    for entry in accepted:
        if entry.endswith("/") and kind.startswith(entry):
            return True
        if entry.startswith("+") and kind.endswith(entry):
            return True
        if kind == entry:
            return True
    return False


def json_encoding(body: bytes) -> str:
    """The encoding ``json.loads`` reads a bytes document in."""
    # Cheap first: a UTF-8 document without a byte order mark is the common
    # case, and its first two bytes are never NUL.
    head = body[:4]
    if head[:1] not in (b"\x00", b"\xef", b"\xfe", b"\xff") and head[1:2] != b"\x00":
        return "utf-8"
    return json.detect_encoding(head)


def as_json_reads(body: bytes) -> bytes:
    """The body as UTF-8 text, decoded as ``json.loads`` would decode it;
    the body itself when it is UTF-8 already (the engine checks that).
    BodyError for a body in UTF-16 or UTF-32 that does not decode."""
    encoding = json_encoding(body)
    if encoding == "utf-8":
        return body
    try:
        text = body.decode(encoding, "surrogatepass")
    except UnicodeDecodeError as error:
        raise BodyError(f"the body is not valid {encoding}: {error.reason}") from None
    return text.encode("utf-8", "replace")


def as_text(body: bytes) -> bytes:
    """A body of a type not known to be text, as a reader that decodes it
    anyway sees it: as JSON would (UTF-16 or UTF-32 detected), and bytes that
    are not UTF-8 replaced rather than refused."""
    encoding = json_encoding(body)
    text = body.decode(encoding, "replace")
    return text.encode("utf-8", "replace")


def form_fields(data: bytes) -> list[tuple[str, str]]:
    """The fields of a form body or query string, as Starlette decodes them
    (Latin-1 bytes, ``+`` as a space, percent-escapes as UTF-8)."""
    text = data.decode("latin-1")
    fields = _fields(text.split("&"))
    if ";" in text:
        # Some parsers also split at semicolons: both readings are audited.
        fields += _fields(text.replace(";", "&").split("&"))
    return fields


def _fields(items: list[str]) -> list[tuple[str, str]]:
    fields = []
    for item in items:
        if item:
            name, _, value = item.partition("=")
            fields.append((unquote_plus(name), unquote_plus(value)))
    return fields


def joined(names: list[str], values: list[str]) -> bytes:
    """The names and values one by one (separated, so that no match spans
    two), then the values joined end to end, so that a phrase split across
    them is seen."""
    text = SEPARATOR.join(names + values)
    if len(values) > 1:
        text += SEPARATOR + "".join(values)
    return text.encode("utf-8", "replace")


def form_text(data: bytes) -> bytes:
    """What is audited for a form body or query string: its decoded names and
    values."""
    fields = form_fields(data)
    return joined([name for name, _ in fields], [value for _, value in fields])


def multipart_text(body: bytes, boundary: str | None) -> bytes:
    """What is audited for a multipart/form-data body: each part's name and
    file name, and the content of each part that is text. BodyError for a
    missing boundary, a body that does not end with the closing delimiter,
    too many parts, or a part's header block that is too long."""
    if not boundary or len(boundary) > 200:
        raise BodyError("multipart body without a valid boundary parameter")
    delimiter = b"--" + boundary.encode("latin-1")
    separator = b"\r\n" + delimiter
    # The first delimiter may open the body; every other one follows a CRLF.
    if body.startswith(delimiter):
        start = len(delimiter)
    else:
        at = body.find(separator)
        if at < 0:
            raise BodyError("multipart body without its boundary")
        start = at + len(separator)
    names: list[str] = []
    values: list[str] = []
    parts = 0
    while True:
        if body.startswith(b"--", start):
            return joined(names, values)  # the closing delimiter: what follows is an epilogue
        line_end = body.find(b"\r\n", start)
        if line_end < 0 or body[start:line_end].strip(b" \t"):
            raise BodyError("malformed multipart delimiter line")
        end = body.find(separator, line_end + 2)
        if end < 0:
            raise BodyError("unterminated multipart body: no closing boundary")
        parts += 1
        if parts > MAX_PARTS:
            raise BodyError(f"multipart body with more than {MAX_PARTS} parts")
        _read_part(body[line_end + 2:end], names, values)
        start = end + len(separator)


def _read_part(part: bytes, names: list[str], values: list[str]) -> None:
    head_end = part.find(b"\r\n\r\n")
    if part.startswith(b"\r\n"):
        head, content = b"", part[2:]
    elif head_end < 0:
        raise BodyError("multipart part without the blank line after its headers")
    else:
        head, content = part[:head_end], part[head_end + 4:]
    if len(head) > MAX_PART_HEADERS:
        raise BodyError(f"multipart part headers over {MAX_PART_HEADERS} bytes")
    disposition: dict[str, str] = {}
    content_type = None
    for line in head.split(b"\r\n") if head else ():
        name, colon, value = line.partition(b":")
        if not colon:
            raise BodyError("malformed multipart part header")
        name = name.strip().lower()
        text = value.decode("utf-8", "replace").strip()
        if name == b"content-disposition":
            _, disposition = media_type(text)
        elif name == b"content-type":
            content_type = text
    names.append(disposition.get("name", ""))
    if "filename" in disposition:
        names.append(disposition["filename"])
    kind, parameters = media_type(content_type)
    if "filename" in disposition and not (kind is not None and matches(kind, TEXT_PART_TYPES)):
        return  # a file that is not text: its names only
    if kind is not None and matches(kind, JSON_TYPES):
        values.append(as_text(content).decode("utf-8"))
        return
    try:
        values.append(content.decode(parameters.get("charset", "utf-8"), "replace"))
    except LookupError:  # an unknown charset: read as UTF-8
        values.append(content.decode("utf-8", "replace"))


# --- streams ---

_LINE_END = re.compile(rb"\r\n|\r|\n")
_TEXT_LINE_END = re.compile(r"\r\n|\r|\n")


class EventStream:
    """Splits a server-sent event stream into its events as the SSE
    event-stream format does: a line ends at CRLF, LF or CR (the three may be
    mixed), and an event ends at an empty line. Fed the stream's bytes in
    any pieces; each event comes back as the bytes it arrived as, its
    closing empty line included, so that passing every event on gives the
    stream unchanged. An event (or stray text) longer than ``limit`` bytes
    raises BodyError: memory stays bounded whatever the stream's length."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.buffer = bytearray()
        self.scanned = 0  # where the first line not yet seen starts

    def feed(self, data: bytes) -> list[bytes]:
        buffer = self.buffer
        buffer += data
        events = []
        start = 0
        at = self.scanned
        while True:
            found = _LINE_END.search(buffer, at)
            if found is None:
                break
            if found.group() == b"\r" and found.end() == len(buffer):
                break  # perhaps the first half of a CRLF: wait for the next piece
            if found.start() == at:  # an empty line: the event ends
                events.append(bytes(buffer[start:found.end()]))
                start = found.end()
            at = found.end()
        del buffer[:start]
        self.scanned = at - start
        if len(self.buffer) > self.limit:
            raise BodyError(f"a stream event over {self.limit} bytes")
        return events

    def end(self) -> bytes:
        """What is left when the stream ends: an event cut off (no empty line
        after it), or nothing."""
        rest = bytes(self.buffer)
        self.buffer.clear()
        self.scanned = 0
        return rest


def event_data(event: bytes) -> str:
    """The data of one event as an event source hands it on: the values of
    its ``data`` fields joined by LF (comments and other fields left out)."""
    lines = []
    for line in _TEXT_LINE_END.split(event.decode("utf-8", "replace")):
        if not line or line.startswith(":"):
            continue
        name, colon, value = line.partition(":")
        if name != "data":
            continue
        lines.append(value[1:] if value.startswith(" ") else value)
    return "\n".join(lines)


class LineStream:
    """Splits a stream of newline-delimited records (NDJSON) into its lines,
    each with its line end; a line longer than ``limit`` raises BodyError."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.buffer = bytearray()

    def feed(self, data: bytes) -> list[bytes]:
        self.buffer += data
        newline = data.rfind(b"\n")  # only the new bytes: no rescanning
        cut = len(self.buffer) - len(data) + newline + 1 if newline >= 0 else 0
        lines = bytes(self.buffer[:cut]).splitlines(keepends=True) if cut else []
        del self.buffer[:cut]
        if len(self.buffer) > self.limit:
            raise BodyError(f"a stream line over {self.limit} bytes")
        return lines

    def end(self) -> bytes:
        rest = bytes(self.buffer)
        self.buffer.clear()
        return rest
