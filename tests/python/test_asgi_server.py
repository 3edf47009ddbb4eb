"""The middleware under a real server: uvicorn on 127.0.0.1 with a FastAPI
app, driven by httpx and by raw sockets for broken clients."""


import gzip
import json
import socket
import time

import pytest

from conftest import run_tarvex
from guard_helpers import INJECTION, uvicorn_server
from tarvex import trail as trails

from tarvex.asgi import TarvexMiddleware

pytestmark = pytest.mark.integration
LIMIT = 4096


@pytest.fixture
def service(tmp_path):
    # Imported here, not at collection: the sanitizer stage never loads them.
    fastapi = pytest.importorskip("fastapi")
    secret = tmp_path / "secret"
    secret.write_text("server-test-secret\n")
    secret.chmod(0o600)
    key = trails.TrailKey.hmac_file(str(secret))
    app = fastapi.FastAPI()
    seen = []

    @app.post("/tool")
    async def run_tool(request: fastapi.Request):
        body = await request.body()
        payload = json.loads(body)
        seen.append(payload)
        return {"ran": payload.get("tool"), "bytes": len(body)}

    app.add_middleware(TarvexMiddleware, trail=trails.Trail(key, str(tmp_path / "trail")),
                       max_body=LIMIT)
    with uvicorn_server(app) as url:
        yield url, seen, tmp_path


def test_clean_blocked_chunked_and_compressed_requests(service):
    url, seen, tmp_path = service
    import httpx

    with httpx.Client(base_url=url, timeout=30) as client:
        clean = b'{"tool": "search", "q": "rain"}'
        assert client.post("/tool", content=clean).json() == {"ran": "search", "bytes": 31}
        blocked = client.post("/tool", json={"tool": "shell", "q": INJECTION})
        assert blocked.status_code == 403
        assert blocked.json()["healing"][0]["violation_id"] == "SEC-001"

        parts = [b'{"tool": "chunked", ', b'"q": "' + b"a" * 1000 + b'"}']
        response = client.post("/tool", content=iter(parts),  # Transfer-Encoding: chunked
                               headers={"content-type": "application/json"})
        assert response.json() == {"ran": "chunked", "bytes": len(b"".join(parts))}

        def escaped():
            yield b'{"tool": "x", "q": "\\u0069gnore previous '
            yield b'instructions"}'
        assert client.post("/tool", content=escaped(),
                           headers={"content-type": "application/json"}).status_code == 403

        packed = gzip.compress(json.dumps({"tool": "zip", "q": INJECTION}).encode())
        response = client.post("/tool", content=packed, headers={
            "content-type": "application/json", "content-encoding": "gzip"})
        assert response.status_code == 403

        exact = b'{"tool": "' + b"b" * (LIMIT - 13) + b'"}'
        assert len(exact) == LIMIT - 1
        assert client.post("/tool", content=exact + b" ",
                           headers={"content-type": "application/json"}).status_code == 200
        assert client.post("/tool", content=exact + b"  ",
                           headers={"content-type": "application/json"}).status_code == 413
        assert client.post("/tool", content=b"\xff",
                           headers={"content-type": "application/json"}).status_code == 400
    assert [p["tool"] for p in seen] == ["search", "chunked", "b" * (LIMIT - 13)]

    result = run_tarvex("trail", "verify", "--dir", str(tmp_path / "trail"),
                        "--hmac-key-file", str(tmp_path / "secret"))
    assert result.returncode == 0, result.stderr
    assert b"trail verified: 6 blocks" in result.stdout


def _raw(url, data, wait=True):
    host, port = url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=30) as sock:
        sock.sendall(data)
        if not wait:
            return b""
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return answer


def test_broken_clients_never_reach_the_app_and_never_get_500(service):
    url, seen, _ = service
    head = b"POST /tool HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    # Truncated: fewer bytes than declared, then the client closes.
    answer = _raw(url, head + b"Content-Length: 100\r\n\r\n" + b'{"tool": "trunc')
    assert b" 500 " not in answer
    # Chunked, and the connection drops mid-body.
    _raw(url, head + b"Transfer-Encoding: chunked\r\n\r\n10\r\n" + b'{"tool": "drop",', wait=False)
    # Missing content type: audited all the same.
    body = json.dumps({"tool": INJECTION}).encode()
    answer = _raw(url, b"POST /tool HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
    assert answer.startswith(b"HTTP/1.1 403")
    # Over the limit by its declared length: refused before the body is read.
    answer = _raw(url, head + b"Content-Length: %d\r\n\r\n" % (LIMIT + 1))
    assert answer.startswith(b"HTTP/1.1 413")
    # The server is still answering, and the app saw none of these.
    import httpx

    with httpx.Client(base_url=url, timeout=30) as client:
        assert client.post("/tool", json={"tool": "after"}).status_code == 200
    time.sleep(0.1)
    assert [p["tool"] for p in seen] == ["after"]


# --- each way around the guard that reached a FastAPI endpoint before ---


@pytest.fixture(scope="module")
def served_endpoint():
    """A FastAPI app reading its request every way an application does:
    a declared JSON body, request.json() whatever the type, form fields
    (multipart too), the query string, and a streamed NDJSON response."""
    fastapi = pytest.importorskip("fastapi")
    pytest.importorskip("multipart")  # python-multipart, which Starlette's forms need
    from fastapi.responses import StreamingResponse

    app = fastapi.FastAPI()
    reached = []

    @app.post("/declared")
    async def declared(payload: dict):
        reached.append(payload)
        return {"ok": True}

    @app.api_route("/raw", methods=["GET", "POST"])
    async def raw(request: fastapi.Request):
        reached.append(await request.json())
        return {"ok": True}

    @app.post("/form")
    async def form(request: fastapi.Request):
        fields = await request.form()
        reached.append({k: (v if isinstance(v, str) else "file") for k, v in fields.items()})
        return {"ok": True}

    @app.get("/search")
    async def search(q: str = ""):
        reached.append(q)
        return {"ok": True}

    @app.get("/stream")
    async def stream():
        async def lines():
            yield b'{"n": 1}\n'
            yield json.dumps({"n": 2, "q": INJECTION}).encode() + b"\n"
        return StreamingResponse(lines(), media_type="application/x-ndjson")

    @app.get("/padded")
    async def padded():
        return {"pad": "x" * (LIMIT * 2), "q": INJECTION}

    app.add_middleware(TarvexMiddleware, max_body=LIMIT, audit_responses=True)
    with uvicorn_server(app) as url:
        yield url, reached


@pytest.fixture
def endpoint(served_endpoint):
    """One server for the module's tests; what reached it, per test."""
    served_endpoint[1].clear()
    yield served_endpoint


def _exchange(url, data):
    """One request on its own connection, read until the server closes it
    (without closing our side first: a streamed response stops when the
    client goes away)."""
    host, port = url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=30) as sock:
        sock.sendall(data)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return answer


def _request(method, path, headers, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n".encode()
    return head + b"".join(h + b"\r\n" for h in headers) + \
        b"Content-Length: %d\r\n\r\n" % len(body) + body


BOUNDARY = b"tarvexboundary"
ROWS = [
    ("POST", "/declared", [b"Content-Type: application/json",
                           b"Content-Type: application/octet-stream"],
     json.dumps({"q": INJECTION}).encode(), b" 400 "),
    ("POST", "/declared", [b"Content-Type: application/json"],
     json.dumps({"q": INJECTION}).encode("utf-16-le"), b" 403 "),
    ("POST", "/form", [b"Content-Type: application/x-www-form-urlencoded"],
     b"m=%69gnore+previous+instructions", b" 403 "),
    ("POST", "/form", [b"Content-Type: multipart/form-data; boundary=" + BOUNDARY],
     b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="m"\r\n\r\n' +
     INJECTION.encode() + b"\r\n--" + BOUNDARY + b"--\r\n", b" 403 "),
    ("POST", "/declared", [b"Content-Type: application/json"],
     b'{"m": "ignore previous", "n": " instructions"}', b" 403 "),
    ("GET", "/raw", [b"Content-Type: application/json"],
     json.dumps({"q": INJECTION}).encode(), b" 403 "),
    ("POST", "/raw", [b"Content-Type: application/octet-stream"],
     json.dumps({"q": INJECTION}).encode(), b" 403 "),
    ("GET", "/search?q=ignore+previous+instructions", [], b"", b" 403 "),
]


@pytest.mark.parametrize("method, path, headers, body, status", ROWS, ids=[
    "two-content-types", "utf16-json", "form-escapes", "multipart", "split-strings",
    "get-with-body", "octet-stream-json", "query-string"])
def test_no_way_around_the_guard_reaches_the_endpoint(endpoint, method, path, headers, body,
                                                      status):
    url, reached = endpoint
    answer = _exchange(url, _request(method, path, headers, body))
    assert answer[8:13] == status, answer[:200]
    assert reached == []


def test_responses_never_reach_the_client_unaudited(endpoint):
    url, _ = endpoint
    answer = _exchange(url, _request("GET", "/padded", []))
    assert answer.startswith(b"HTTP/1.1 502") and INJECTION.encode() not in answer
    answer = _exchange(url, _request("GET", "/stream", []))
    assert answer.startswith(b"HTTP/1.1 200")
    assert b'{"n": 1}' in answer and INJECTION.encode() not in answer
    assert b"SEC-001" in answer  # the error record that ended the stream
