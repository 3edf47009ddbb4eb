"""The hub as an ASGI application (run under uvicorn by ``tarvex hub serve``).

Routes:

* ``POST /v1/services/{name}/trail``: an upload of trail lines, signed by
  the service (see :mod:`tarvex.hub.ingest`). 200 with the verified head;
  401 (nothing stored) for a wrong service, key, signature, time or a
  replay; 409 naming the first problem; 413 over the size limit; 503 when
  the database fails (nothing stored: the uploader retries).
* ``GET /v1/services/{name}/head``: the verified head, signed the same way
  (an empty body), for an uploader that lost its cursor.
* ``GET /api/decisions``, ``/api/totals``, ``/api/status``,
  ``/api/blocks/{name}/{seq}``: JSON for viewers.
* ``GET /``, ``/blocks/{name}/{seq}``: the dashboard, HTML and SVG made on
  the server.

Viewers present a token (``Authorization: Bearer``, or as the password of
HTTP Basic, so that a browser can ask for it without any script); it is
compared in constant time. The blocking work (verification, the database)
runs on a thread pool, never on the event loop.
"""

from __future__ import annotations

import asyncio
import base64
import concurrent.futures
import hashlib
import hmac
import json
import logging
import threading
import urllib.parse
from typing import TYPE_CHECKING, Any

from tarvex.hub import dashboard, ingest, queries
from tarvex.hub.storage import Store, StoreUnavailable

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, MutableMapping

    Scope = MutableMapping[str, Any]
    Message = MutableMapping[str, Any]
    Receive = Callable[[], Awaitable[Message]]
    Send = Callable[[Message], Awaitable[None]]

log = logging.getLogger("tarvex.hub")


class _TooLarge(Exception):
    pass


class Hub:
    """The ASGI application. ``store``: the hub's :class:`Store`;
    ``viewer_token``: what viewers must present (None refuses every viewer);
    ``max_body``: the largest upload taken, in bytes."""

    def __init__(self, store: Store, *, viewer_token: str | None,
                 max_body: int = ingest.MAX_BODY, threads: int = 8) -> None:
        self.store = store
        self._viewer = (hashlib.sha256(viewer_token.encode()).digest()
                        if viewer_token else None)
        self.max_body = max_body
        self._pool = concurrent.futures.ThreadPoolExecutor(threads, "tarvex-hub")
        self._local = threading.local()
        self._keys: dict[str, str] = {}

    # --- plumbing ---

    def _verifier(self) -> Any:
        verify = getattr(self._local, "verify", None)
        if verify is None:
            verify = self._local.verify = ingest.engine_verifier()
        return verify

    async def _run(self, function: Callable[..., Any], *args: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._pool, function, *args)

    async def _body(self, receive: Receive) -> bytes:
        chunks: list[bytes] = []
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                break
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > self.max_body:
                raise _TooLarge
            chunks.append(chunk)
            if not message.get("more_body", False):
                break
        return b"".join(chunks)

    @staticmethod
    async def _send(send: Send, status: int, body: bytes, content_type: str,
                    extra: list[tuple[bytes, bytes]] | None = None) -> None:
        headers = [(b"content-type", content_type.encode()),
                   (b"content-length", str(len(body)).encode()),
                   (b"cache-control", b"no-store"),
                   (b"x-content-type-options", b"nosniff")]
        if content_type.startswith("text/html"):
            # The page is its own: no script, no outside resource.
            headers.append((b"content-security-policy",
                            b"default-src 'none'; style-src 'unsafe-inline'; img-src 'self'"))
        await send({"type": "http.response.start", "status": status,
                    "headers": headers + (extra or [])})
        await send({"type": "http.response.body", "body": body})

    async def _json(self, send: Send, status: int, value: Any) -> None:
        await self._send(send, status, json.dumps(value).encode(), "application/json")

    def _viewer_ok(self, headers: dict[str, str]) -> bool:
        if self._viewer is None:
            return False
        given = headers.get("authorization", "")
        scheme, _, value = given.partition(" ")
        if scheme.lower() == "bearer":
            token = value.strip()
        elif scheme.lower() == "basic":
            try:
                token = base64.b64decode(value.strip(), validate=True).decode().partition(":")[2]
            except (ValueError, UnicodeDecodeError):
                return False
        else:
            return False
        return hmac.compare_digest(hashlib.sha256(token.encode()).digest(), self._viewer)

    # --- ASGI ---

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    self._pool.shutdown(wait=False)
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        if scope["type"] != "http":
            return
        method = scope["method"]
        path = scope["path"]
        headers = {k.decode("latin-1").lower(): v.decode("latin-1")
                   for k, v in scope.get("headers", [])}
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")]
        try:
            if len(parts) == 4 and parts[:2] == ["v1", "services"] and parts[3] in (
                    "trail", "head"):
                await self._upload(scope, receive, send, parts[2], parts[3], headers)
                return
            if method != "GET":
                await self._json(send, 405, {"error": "method not allowed"})
                return
            if path == "/healthz":
                await self._json(send, 200, {"ok": True})
                return
            if not self._viewer_ok(headers):
                await self._send(send, 401, b'{"error": "a viewer token is needed"}',
                                 "application/json",
                                 [(b"www-authenticate", b'Basic realm="tarvex hub"')])
                return
            await self._view(scope, send, parts)
        except StoreUnavailable as error:
            log.error("tarvex hub: %s", error)
            await self._json(send, 503, {"error": "the hub's database is unavailable"})
        except queries.QueryError as error:
            await self._json(send, 400, {"error": str(error)})

    async def _upload(self, scope: Scope, receive: Receive, send: Send, service: str,
                      what: str, headers: dict[str, str]) -> None:
        method = scope["method"]
        if (what == "trail") != (method == "POST") or method not in ("POST", "GET"):
            await self._json(send, 405, {"error": "method not allowed"})
            return
        try:
            body = await self._body(receive)
        except _TooLarge:
            await self._json(send, 413, {"error": f"the upload is over {self.max_body} bytes"})
            return
        raw_path = scope.get("raw_path") or scope["path"].encode()
        status, value = await self._run(self._take, service, what, method,
                                        raw_path.decode("latin-1"), headers, body)
        await self._json(send, status, value)

    def _take(self, service: str, what: str, method: str, path: str,
              headers: dict[str, str], body: bytes) -> tuple[int, dict[str, Any]]:
        verify = self._verifier()
        try:
            public_key = self._public_key(service)
            if public_key is None:
                raise ingest.Refused(401, "unknown service")
            nonce = ingest.check_request(public_key, verify, method=method, path=path,
                                         headers=headers, body=body)
            checked = ingest.Checked(body, public_key, verify) if what == "trail" else None
            with self.store.transaction() as db:
                row = db.lock_service(service)
                ingest.record_nonce(db, service, nonce)
                if checked is None:
                    return 200, {"head": {"seq": int(row[3]), "chain": row[4]}}
                result = ingest.ingest(db, row, checked)
        except ingest.Refused as refused:
            return refused.status, {"error": refused.message}
        if result.problem is not None:
            log.warning("tarvex hub: %s: upload refused at %s", service, result.problem)
            return 409, result.as_dict()
        return 200, result.as_dict()

    def _public_key(self, service: str) -> str | None:
        """A service's key never changes once registered: read once, kept."""
        keys = self._keys
        if service not in keys:
            if not ingest.valid_service_name(service):
                return None
            with self.store.transaction(write=False) as db:
                found = db.execute("SELECT public_key FROM services WHERE name = ?",
                                   (service,)).fetchone()
            if found is None:
                return None
            keys[service] = str(found[0])
        return keys[service]

    async def _view(self, scope: Scope, send: Send, parts: list[str]) -> None:
        params = dict(urllib.parse.parse_qsl(scope.get("query_string", b"").decode("latin-1")))
        if parts[0] == "api":
            value = await self._run(self._api, parts[1:], params)
            if value is None:
                await self._json(send, 404, {"error": "not found"})
            else:
                await self._json(send, 200, value)
            return
        page = await self._run(self._page, parts, params)
        if page is None:
            await self._send(send, 404, b"not found", "text/plain; charset=utf-8")
        else:
            await self._send(send, 200, page.encode(), "text/html; charset=utf-8")

    def _api(self, parts: list[str], params: dict[str, str]) -> Any:
        where = queries.Filter.from_params(params)
        if parts == ["decisions"]:
            return {"buckets": queries.decision_counts(self.store, where,
                                                       params.get("bucket", "day"))}
        if parts == ["totals"]:
            return {"totals": queries.totals(self.store, where, params.get("by", "rule"))}
        if parts == ["status"]:
            return {"services": queries.chain_status(self.store)}
        if len(parts) == 3 and parts[0] == "blocks" and parts[2].isdigit():
            return queries.block(self.store, parts[1], int(parts[2]))
        return None

    def _page(self, parts: list[str], params: dict[str, str]) -> str | None:
        if parts == [""]:
            return dashboard.overview(self.store, queries.Filter.from_params(params),
                                      params.get("bucket", "day"))
        if len(parts) == 3 and parts[0] == "blocks" and parts[2].isdigit():
            return dashboard.block_page(self.store, parts[1], int(parts[2]))
        return None


def create_app(database: str, *, viewer_token: str | None, max_body: int = ingest.MAX_BODY
               ) -> Hub:
    return Hub(Store(database), viewer_token=viewer_token, max_body=max_body)


def app_from_environment() -> Hub:
    """The hub configured by ``TARVEX_HUB_DATABASE``, ``TARVEX_HUB_VIEWER_TOKEN``
    and ``TARVEX_HUB_MAX_BODY`` (what ``tarvex hub serve`` sets for its
    workers)."""
    import os

    return create_app(os.environ.get("TARVEX_HUB_DATABASE", "tarvex-hub.sqlite3"),
                      viewer_token=os.environ.get("TARVEX_HUB_VIEWER_TOKEN") or None,
                      max_body=int(os.environ.get("TARVEX_HUB_MAX_BODY", ingest.MAX_BODY)))
