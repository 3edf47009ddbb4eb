"""Ships a service's trail lines to the hub.

:class:`Pusher` reads ``trail.jsonl`` from a durable cursor (the byte offset
of the first line the hub has not acknowledged, in ``hub.cursor`` beside the
trail, replaced atomically and synced), sends whole lines in uploads signed
with the service's Ed25519 key, and moves the cursor only past what the hub
acknowledged. A hub that is away (connection refused, 5xx) is retried with
exponential backoff; a refusal (401, 409, 413) stops the pusher with the
hub's sentence, since sending the same lines again cannot succeed.

After each acknowledged upload the journal's records are marked
synchronised up to the last one whose block the hub holds, never past a
record the hub has not acknowledged (:func:`mark_acknowledged`).

:func:`with_pusher` wraps an ASGI application (the guarded app) so that the
pusher runs for its lifespan; :func:`from_environment` builds one from
``TARVEX_HUB_URL``, ``TARVEX_HUB_SERVICE``, ``TARVEX_HUB_KEY_FILE`` and
``TARVEX_TRAIL_DIR`` (and ``TARVEX_JOURNAL_DIR``, ``.tarvex`` by default).
"""

from __future__ import annotations

import importlib
import json
import logging
import os
import random
import secrets
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import TYPE_CHECKING, Any

from tarvex import trail as trail_format
from tarvex.errors import TarvexError
from tarvex.hub.ingest import request_message

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, Iterable, MutableMapping

log = logging.getLogger("tarvex.hub")

CURSOR_FILE = "hub.cursor"
MAX_UPLOAD = 1024 * 1024


class PushRefused(TarvexError, RuntimeError):
    """The hub refused an upload for good (bad key, broken chain, too big)."""

    def __init__(self, status: int, message: str, answer: dict[str, Any] | None = None) -> None:
        super().__init__(f"the hub refused the upload ({status}): {message}")
        self.status = status
        self.answer = answer or {}


class HubAway(TarvexError, OSError):
    """The hub could not be reached or answered 5xx: worth retrying."""


def _write_atomically(path: str, data: bytes) -> None:
    temporary = f"{path}.{os.getpid()}.tmp"
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(descriptor, data)
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    os.replace(temporary, path)
    directory = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def mark_acknowledged(acknowledged: Iterable[str], journal_directory: str) -> int:
    """Marks synchronised the journal's pending records, in order, up to the
    last one before the first whose block the hub has not acknowledged;
    returns their number. A journal without the "mark up to" call marks
    nothing (0), which leaves the records pending rather than marking one
    the hub never received."""
    try:
        journal = importlib.import_module("tarvex.journal")
        pending, mark = journal.pending, journal.mark_synced_through
    except (ImportError, AttributeError):
        return 0
    if not os.path.exists(os.path.join(journal_directory, "ledger.journal")):
        return 0
    held = set(acknowledged)
    last = None
    for record in pending(journal_directory):
        if record.entry_id not in held:
            break
        last = record.entry_id
    if last is None:
        return 0
    try:
        return int(mark(last, journal_directory))
    except OSError as error:
        # Left pending, which is safe: the next acknowledged upload marks them.
        log.warning("tarvex hub pusher: journal records not marked synchronised: %s", error)
        return 0


class Pusher:
    """Pushes the trail in ``trail_directory`` to the hub at ``url`` as
    ``service``, signing uploads with ``key`` (an Ed25519
    :class:`~tarvex.trail.TrailKey` that can sign). ``journal_directory``:
    where the journal whose records are marked lives (None: none marked)."""

    def __init__(self, url: str, service: str, key: trail_format.TrailKey, *,
                 trail_directory: str = ".tarvex", journal_directory: str | None = ".tarvex",
                 max_upload: int = MAX_UPLOAD, timeout: float = 30.0) -> None:
        if key.algorithm != trail_format.ED25519 or not key.can_sign:
            raise trail_format.TrailKeyError("uploads are signed with the service's Ed25519 "
                                             "private key")
        self.url = url.rstrip("/")
        self.service = service
        self.key = key
        self.trail_path = os.path.join(trail_directory, trail_format.TRAIL_FILE)
        self.cursor_path = os.path.join(trail_directory, CURSOR_FILE)
        self.journal_directory = journal_directory
        self.max_upload = max_upload
        self.timeout = timeout
        self._acknowledged: set[str] | None = None  # entry IDs before the cursor
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self.last_error: str | None = None

    # --- cursor ---

    def cursor(self) -> int:
        try:
            with open(self.cursor_path, "rb") as handle:
                saved = json.loads(handle.read())
        except FileNotFoundError:
            return 0
        except ValueError:
            raise TarvexError(f"{self.cursor_path}: not a cursor the pusher wrote") from None
        if saved.get("hub") != self.url or saved.get("service") != self.service:
            return 0  # another hub or name: start again (the hub skips what it holds)
        return int(saved["offset"])

    def _save_cursor(self, offset: int) -> None:
        _write_atomically(self.cursor_path, json.dumps(
            {"hub": self.url, "service": self.service, "offset": offset}).encode())

    # --- requests ---

    def _request(self, method: str, path: str, body: bytes) -> dict[str, Any]:
        stamp = str(int(time.time()))
        nonce = secrets.token_hex(16)
        signature = self.key.sign(request_message(method, path, stamp, nonce, body))
        request = urllib.request.Request(
            self.url + path, data=body if method == "POST" else None, method=method,
            headers={"content-type": "application/x-ndjson", "x-tarvex-time": stamp,
                     "x-tarvex-nonce": nonce, "x-tarvex-signature": signature})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            try:
                value = json.loads(error.read())
            except ValueError:
                value = {}
            text = value.get("problem") or value.get("error") or error.reason
            if error.code >= 500:
                raise HubAway(f"the hub answered {error.code}: {text}") from None
            raise PushRefused(error.code, str(text), value) from None
        except (urllib.error.URLError, OSError, ValueError) as error:
            raise HubAway(f"the hub cannot be reached: {error}") from None

    def _path(self, what: str) -> str:
        return f"/v1/services/{urllib.parse.quote(self.service, safe='')}/{what}"

    def hub_head(self) -> dict[str, Any]:
        return self._request("GET", self._path("head"), b"")["head"]

    # --- pushing ---

    def _entries(self, data: bytes) -> list[str]:
        found = []
        for raw in data.split(b"\n"):
            if raw.startswith(b'{"seq":'):
                try:
                    found.append(str(json.loads(raw)["entry_id"]))
                except (ValueError, KeyError):
                    pass
        return found

    def push_once(self) -> int:
        """Sends the lines past the cursor (whole lines, up to ``max_upload``
        bytes per upload) until none is left; returns the bytes acknowledged.
        :class:`HubAway` or :class:`PushRefused` when an upload fails (the
        cursor then stays after the last acknowledged upload)."""
        sent = 0
        offset = self.cursor()
        if self._acknowledged is None and self.journal_directory is not None:
            self._acknowledged = set()
            if offset:
                with open(self.trail_path, "rb") as handle:
                    self._acknowledged.update(self._entries(handle.read(offset)))
        while True:
            try:
                with open(self.trail_path, "rb") as handle:
                    handle.seek(offset)
                    data = handle.read(self.max_upload)
            except FileNotFoundError:
                return sent
            end = data.rfind(b"\n") + 1
            if end == 0:
                if len(data) >= self.max_upload:
                    raise PushRefused(413, f"a trail line at byte {offset} is longer than "
                                      "one upload")
                return sent
            chunk = data[:end]
            self._request("POST", self._path("trail"), chunk)
            offset += end
            sent += end
            self._save_cursor(offset)
            if self.journal_directory is not None and self._acknowledged is not None:
                self._acknowledged.update(self._entries(chunk))
                mark_acknowledged(self._acknowledged, self.journal_directory)

    def run(self, *, interval: float = 1.0, backoff_max: float = 60.0) -> None:
        """Pushes every ``interval`` seconds until :meth:`stop`; while the hub
        is away, waits longer each time (with jitter, up to ``backoff_max``)."""
        delay = interval
        while not self._stop.is_set():
            try:
                self.push_once()
                self.last_error = None
                delay = interval
            except OSError as error:
                # The hub away (HubAway), or this side's disk: the cursor or
                # the trail cannot be read or written. Nothing is marked past
                # what was acknowledged and saved; try again later.
                self.last_error = str(error)
                log.warning("tarvex hub pusher: %s; retrying in %.1f s", error, delay)
                self._stop.wait(delay * random.uniform(0.5, 1.0))
                delay = min(delay * 2, backoff_max)
                continue
            except PushRefused as error:
                self.last_error = str(error)
                log.error("tarvex hub pusher: %s; pushing stopped", error)
                return
            self._stop.wait(interval)

    def start(self, **options: Any) -> None:
        self._stop.clear()
        self._thread = threading.Thread(target=self.run, kwargs=options,
                                        name="tarvex-hub-pusher", daemon=True)
        self._thread.start()

    def stop(self, timeout: float | None = 10.0) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None


def from_environment(environ: MutableMapping[str, str] | None = None) -> Pusher | None:
    """A pusher configured by the environment, or None when
    ``TARVEX_HUB_URL`` is not set."""
    environ = os.environ if environ is None else environ
    url = environ.get("TARVEX_HUB_URL")
    if not url:
        return None
    service = environ.get("TARVEX_HUB_SERVICE")
    key_file = environ.get("TARVEX_HUB_KEY_FILE")
    if not service or not key_file:
        raise TarvexError("TARVEX_HUB_URL is set: TARVEX_HUB_SERVICE and TARVEX_HUB_KEY_FILE "
                          "are needed too")
    directory = environ.get("TARVEX_TRAIL_DIR", ".tarvex")
    journal = environ.get("TARVEX_JOURNAL_DIR", ".tarvex")
    key = trail_format.TrailKey.ed25519_private(key_file)
    return Pusher(url, service, key, trail_directory=directory, journal_directory=journal)


def with_pusher(app: Callable[..., Awaitable[None]], pusher: Pusher | None = None
                ) -> Callable[..., Awaitable[None]]:
    """``app`` with a pusher running for its lifespan (the one given, else
    :func:`from_environment`'s; with neither, ``app`` itself)."""
    pusher = pusher if pusher is not None else from_environment()
    if pusher is None:
        return app

    async def wrapped(scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "lifespan":
            await app(scope, receive, send)
            return

        async def receive_and_run() -> Any:
            message = await receive()
            if message["type"] == "lifespan.startup":
                pusher.start()
            elif message["type"] == "lifespan.shutdown":
                pusher.stop()
            return message

        await app(scope, receive_and_run, send)

    return wrapped
