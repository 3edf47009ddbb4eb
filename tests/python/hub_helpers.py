"""Helpers shared by the hub's tests: keys, signed trail lines with chosen
times and verdicts, signed uploads, and calling the ASGI app in process."""

from __future__ import annotations

import asyncio
import json
import secrets
import time

from tarvex import cli
from tarvex import trail as trails
from tarvex.hub.ingest import request_message
from tarvex.trail import TrailKey


def keypair(directory):
    """(private TrailKey, public key file path) made by tarvex keygen."""
    directory.mkdir(parents=True, exist_ok=True)
    assert cli.main(["keygen", "--out", str(directory)]) == 0
    private = str(directory / "tarvex_ed25519")
    return TrailKey.ed25519_private(private), private + ".pub"


def blocks(key, verdicts, *, start=1, prev=trails.GENESIS, times=None, batch=1):
    """Trail lines for ``verdicts`` as the trail writes them; with ``batch``
    > 1, unsigned blocks followed by a seal every ``batch`` blocks."""
    lines = []
    waiting = []
    for index, verdict in enumerate(verdicts):
        block = {"seq": start + index, "entry_id": secrets.token_hex(16),
                 "time": times[index] if times else trails._now(), "verdict": verdict,
                 "digest": "0" * 64, "prev": prev, "alg": trails.ED25519}
        block["chain"] = trails.chain_hash(block)
        block["sig"] = key.sign(block["chain"]) if batch == 1 else None
        lines.append(trails._line(block))
        prev = block["chain"]
        if batch > 1:
            waiting.append((block["seq"], block["chain"]))
            if len(waiting) == batch or index == len(verdicts) - 1:
                root = trails.seal_root(waiting)
                lines.append(trails._seal_line({
                    "seal": root, "blocks": [list(p) for p in waiting],
                    "last_seq": block["seq"], "last_chain": block["chain"],
                    "alg": trails.ED25519, "sig": key.sign(trails._seal_message(root))}))
                waiting = []
    return lines


def verdict(action="pass", rules=(), risk="LOW"):
    return {"compliant": action == "pass" and not rules, "action": action,
            "rule_ids": list(rules), "risk_level": risk}


def signed_headers(key, method, path, body, *, when=None, nonce=None):
    stamp = str(int(time.time() if when is None else when))
    nonce = nonce or secrets.token_hex(16)
    return {"x-tarvex-time": stamp, "x-tarvex-nonce": nonce,
            "x-tarvex-signature": key.sign(request_message(method, path, stamp, nonce, body))}


def call(app, method, path, body=b"", headers=None, query=b""):
    """(status, headers, body) of one request to the ASGI ``app``."""
    sent = []

    async def run():
        chunks = [body] if body else [b""]

        async def receive():
            chunk = chunks.pop(0) if chunks else b""
            return {"type": "http.request", "body": chunk, "more_body": bool(chunks)}

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "method": method, "path": path, "raw_path": path.encode(),
                 "query_string": query,
                 "headers": [(k.encode(), v.encode()) for k, v in (headers or {}).items()]}
        await app(scope, receive, send)

    asyncio.run(run())
    start = sent[0]
    payload = b"".join(m.get("body", b"") for m in sent[1:])
    return start["status"], dict((k.decode(), v.decode()) for k, v in start["headers"]), payload


def upload(app, service, key, lines, **options):
    """(status, answer) of a signed upload of ``lines``."""
    body = b"".join(lines)
    path = f"/v1/services/{service}/trail"
    status, _, payload = call(app, "POST", path, body,
                              signed_headers(key, "POST", path, body, **options))
    return status, json.loads(payload)
