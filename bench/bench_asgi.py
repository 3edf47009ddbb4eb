"""The ASGI middleware under load: a FastAPI endpoint served by uvicorn.

Run from the project root after scripts/setup.sh --bench:

    .venv/bin/python bench/bench_asgi.py              # everything (about 2 minutes)
    .venv/bin/python bench/bench_asgi.py --threshold  # only the inline/async threshold table
    .venv/bin/python bench/bench_asgi.py --reading    # only the cost of reading requests
    .venv/bin/python bench/bench_asgi.py --wrk        # only guarded vs bare under wrk

The server (one uvicorn worker, one process) and the load generator (two
other processes) are separate processes on 127.0.0.1. The generator is this
file's own, written with asyncio over raw keep-alive HTTP/1.1 connections,
because Debian ships no open-loop HTTP load generator (wrk2 is not packaged;
wrk is closed-loop, which hides latency behind the requests it does not
send) and the project's tools come from Debian and PyPI. It has two modes:

- closed loop: 32 connections per generator process, each sending its next
  request when the last answer arrives, for the maximum throughput;
- open loop: requests started on a fixed schedule at a given rate whatever
  the server does, latency counted from each request's scheduled start (so a
  stalled server is charged for the requests queued behind it).

Variants of the same app, each its own server, all started at once: bare
(no middleware), guarded (auditing, trail off), guarded with an HMAC trail,
guarded with an Ed25519 trail signing each block, and one signing a seal per
32 blocks (batch=32). Figures:

1. throughput of each variant with 4 KiB JSON bodies, as a ratio to bare
   (target for guarded, trail off: at least 0.95), and the server's CPU time
   per request (from /proc), which a busy machine disturbs far less than
   wall-clock rates; rounds interleave the variants;
2. p50/p99 latency of bare and guarded at a fixed offered load of half the
   bare app's maximum, per round, and the p99 the middleware adds (target:
   at most 100 us);
   Beside it, measured inside the server, where a busy machine adds no
   noise of its own: per request, the time between the app's outermost
   entry and the endpoint's side of the middleware (two timing wrappers,
   one around the whole app and one just inside the middleware's place,
   both in bare and guarded), so guarded minus bare is what the middleware
   itself adds on the request path, p50 and p99;
3. the event loop's worst lateness (a 1 ms ticker in the server) while eight
   clients post 1 MiB bodies, each pausing 50 ms between its requests
   (target: at most 2 ms);
4. first: the synchronous audit's time by body size beside one trip through
   the asynchronous audit, which is how the middleware's inline limit was
   chosen (--threshold prints only this).

Two more figures:

5. the cost on the common path (one 4 KiB JSON message) of each step that
   reads a request as the application will: the Content-Type check that
   refuses a repeated header (beside the one-pass header read it replaced),
   the JSON encoding check, the joining of JSON string values (its reading
   and the larger audit), the method check; and, off the common path, the
   audit of a short query string. Each the least of several rounds of
   timeit (--reading prints only this);
6. guarded against bare under wrk (Debian's HTTP load generator, closed
   loop: 2 threads, 32 connections, 4 KiB JSON POSTs), one uvicorn worker
   each, best of three interleaved rounds (--wrk prints only this).

Anchor: guard services that run ML classifiers take tens to hundreds of
milliseconds per prompt on a CPU. Figures come from one run on a shared
machine; each throughput figure is the best of three rounds, each CPU figure
the least.
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)
ROUNDS = 3
LOADERS = 2
CLOSED_CONNECTIONS = 32
SECONDS = 4.0


def _body_4k() -> bytes:
    filler = "x" * 4096
    document = {"tool": "search", "agent": "support-bot",
                "arguments": {"query": "refund policy for order 1234", "notes": filler}}
    text = json.dumps(document)
    cut = len(text) - 4096
    document["arguments"]["notes"] = filler[:-cut]
    body = json.dumps(document).encode()
    assert len(body) == 4096
    return body


# --- the server ---


class _Timed:
    """Pure ASGI wrapper timing each HTTP request to the end of its response.

    The outer one (around the whole app) records, per /tool request, its
    own time minus the inner one's (placed where the middleware sits, just
    around everything below it): the time spent above the inner wrapper."""

    def __init__(self, app, *, outer: bool, added: list | None = None):
        self.app, self.outer, self.added = app, outer, added

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["path"] != "/tool":
            await self.app(scope, receive, send)
            return
        start = time.perf_counter()
        if self.outer:
            scope["bench.inner"] = [0.0]
        done = [0.0]

        async def timed_send(message):
            await send(message)
            if message["type"] == "http.response.body" and not message.get("more_body"):
                done[0] = time.perf_counter()

        await self.app(scope, receive, timed_send)
        elapsed = (done[0] or time.perf_counter()) - start
        if self.outer:
            self.added.append(elapsed - scope["bench.inner"][0])
        else:
            scope["bench.inner"][0] = elapsed


def build_app(variant: str, directory: str):
    import contextlib

    from fastapi import FastAPI, Request

    lateness = {"worst": 0.0}

    async def ticker() -> None:
        loop = asyncio.get_running_loop()
        while True:
            start = loop.time()
            await asyncio.sleep(0.001)
            lateness["worst"] = max(lateness["worst"], loop.time() - start - 0.001)

    @contextlib.asynccontextmanager
    async def lifespan(app):
        task = asyncio.get_running_loop().create_task(ticker())
        yield
        task.cancel()

    app = FastAPI(lifespan=lifespan)

    @app.post("/tool")
    async def tool(payload: dict) -> dict:
        return {"ran": payload.get("tool"), "status": "done"}

    @app.post("/upload")
    async def upload(request: Request) -> dict:
        return {"bytes": len(await request.body())}

    added: list[float] = []

    @app.get("/added")
    async def read_added(reset: int = 0) -> dict:
        values = sorted(added)
        if reset:
            added.clear()
        if not values:
            return {"count": 0, "p50_us": 0.0, "p99_us": 0.0}
        return {"count": len(values), "p50_us": statistics.median(values) * 1e6,
                "p99_us": values[max(0, int(len(values) * 0.99) - 1)] * 1e6}

    @app.get("/lateness")
    async def read_lateness(reset: int = 0) -> dict:
        worst = lateness["worst"]
        if reset:
            lateness["worst"] = 0.0
        return {"worst_ms": worst * 1e3}

    app.add_middleware(_Timed, outer=False)  # inside the middleware, when there is one
    if variant != "bare":
        from tarvex.asgi import TarvexMiddleware
        from tarvex.trail import Trail, TrailKey

        trail = None
        if variant == "trail-hmac":
            trail = Trail(TrailKey.hmac_secret("bench-secret-0123456789abcdef"), directory)
        elif variant.startswith("trail-ed25519"):
            trail = Trail(TrailKey.ed25519_private(os.path.join(directory, "key")), directory,
                          batch=32 if variant.endswith("batched") else 1)
        app.add_middleware(TarvexMiddleware, trail=trail, max_body=2 << 20)
    return _Timed(app, outer=True, added=added)


def serve(variant: str, port: int, directory: str) -> None:
    import uvicorn

    os.chdir(directory)
    uvicorn.run(build_app(variant, directory), host="127.0.0.1", port=port, log_level="error",
                access_log=False)


# --- the load generator ---


def _request(path: str, body: bytes) -> bytes:
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


async def _exchange(reader, writer, request: bytes) -> int:
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head[9:12])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line[15:])
    await reader.readexactly(length)
    return status


async def _connect(port: int):
    return await asyncio.open_connection("127.0.0.1", port, limit=4 << 20)


async def closed_loop(port: int, request: bytes, seconds: float, connections: int) -> dict:
    done = 0
    errors = 0
    stop = time.monotonic() + seconds

    async def worker():
        nonlocal done, errors
        reader, writer = await _connect(port)
        while time.monotonic() < stop:
            status = await _exchange(reader, writer, request)
            done += 1
            errors += status != 200
        writer.close()

    started = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(connections)))
    return {"count": done, "errors": errors, "seconds": time.monotonic() - started}


async def open_loop(port: int, request: bytes, seconds: float, rate: float) -> dict:
    loop = asyncio.get_running_loop()
    pool: asyncio.Queue = asyncio.Queue()
    for _ in range(64):
        pool.put_nowait(await _connect(port))
    latencies: list[float] = []
    errors = 0

    async def one(scheduled: float) -> None:
        nonlocal errors
        reader, writer = await pool.get()
        status = await _exchange(reader, writer, request)
        latencies.append(loop.time() - scheduled)
        errors += status != 200
        pool.put_nowait((reader, writer))

    count = int(rate * seconds)
    start = loop.time() + 0.05
    tasks = []
    for i in range(count):
        scheduled = start + i / rate
        delay = scheduled - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(loop.create_task(one(scheduled)))
    await asyncio.gather(*tasks)
    return {"latencies": latencies, "errors": errors}


async def paced(port: int, request: bytes, seconds: float, pause: float) -> dict:
    """One connection: a request, its answer, a pause, and again."""
    done = errors = 0
    stop = time.monotonic() + seconds
    reader, writer = await _connect(port)
    while time.monotonic() < stop:
        errors += await _exchange(reader, writer, request) != 200
        done += 1
        await asyncio.sleep(pause)
    writer.close()
    return {"count": done, "errors": errors}


def load(args: list[str]) -> None:
    mode, port, path, body_size, seconds, amount = args
    body = _body_4k() if body_size == "4k" else (
        b'{"blob": "' + b"a" * ((1 << 20) - 12) + b'"}')
    request = _request(path, body)
    if mode == "closed":
        result = asyncio.run(closed_loop(int(port), request, float(seconds), int(amount)))
    elif mode == "paced":
        result = asyncio.run(paced(int(port), request, float(seconds), float(amount)))
    else:
        result = asyncio.run(open_loop(int(port), request, float(seconds), float(amount)))
    print(json.dumps(result))


def _loaders(port: int, mode: str, path: str, size: str, seconds: float, amount: float,
             processes: int = LOADERS) -> list[dict]:
    running = [subprocess.Popen([sys.executable, HERE, "--load", mode, str(port), path, size,
                                 str(seconds), str(amount)], stdout=subprocess.PIPE)
               for _ in range(processes)]
    return [json.loads(p.communicate(timeout=seconds * 10 + 60)[0]) for p in running]


# --- the driver ---


class Server:
    def __init__(self, variant: str):
        self.variant = variant
        self.directory = tempfile.mkdtemp(prefix="tarvex-bench-")
        if variant.startswith("trail-ed25519"):
            from tarvex_core_rs import TarvexEngine

            os.makedirs(os.path.join(self.directory, ".tarvex"), exist_ok=True)
            key = TarvexEngine().generate_keypair()["private_key_pem"]
            with open(os.open(os.path.join(self.directory, "key"),
                              os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as handle:
                handle.write(key + "\n")
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        sock.close()
        self.process = subprocess.Popen([sys.executable, HERE, "--serve", variant,
                                         str(self.port), self.directory])
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError(f"server {variant} did not start") from None
                time.sleep(0.1)
        _loaders(self.port, "closed", "/tool", "4k", 1.0, 8, processes=1)  # warm up

    def lateness(self, reset: bool = False) -> float:
        import urllib.request

        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/lateness?reset={int(reset)}",
                                    timeout=30) as answer:
            return json.load(answer)["worst_ms"]

    def added(self, reset: bool = False) -> dict:
        import urllib.request

        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/added?reset={int(reset)}",
                                    timeout=30) as answer:
            return json.load(answer)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(30)


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time of a process so far (Linux /proc)."""
    with open(f"/proc/{pid}/stat") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def throughput_round(server: Server) -> tuple[float, float]:
    """Requests per second, and the server's CPU microseconds per request."""
    cpu = cpu_seconds(server.process.pid)
    results = _loaders(server.port, "closed", "/tool", "4k", SECONDS, CLOSED_CONNECTIONS)
    cpu = cpu_seconds(server.process.pid) - cpu
    assert all(r["errors"] == 0 for r in results), results
    count = sum(r["count"] for r in results)
    return sum(r["count"] / r["seconds"] for r in results), cpu / count * 1e6


def latency(server: Server, rate: float) -> tuple[float, float, float, float]:
    """Client-side p50 and p99, then the in-server p50 and p99 above the inner wrapper."""
    server.added(reset=True)
    results = _loaders(server.port, "open", "/tool", "4k", SECONDS, rate / LOADERS)
    assert all(r["errors"] == 0 for r in results)
    values = sorted(v for r in results for v in r["latencies"])
    p99 = values[int(len(values) * 0.99) - 1]
    inside = server.added(reset=True)
    return statistics.median(values) * 1e6, p99 * 1e6, inside["p50_us"], inside["p99_us"]


def big_bodies(server: Server) -> float:
    """Eight clients, each posting a 1 MiB body, then pausing 50 ms, for 3 s."""
    server.lateness(reset=True)
    results = _loaders(server.port, "paced", "/upload", "1m", 3.0, 0.05, processes=8)
    assert all(r["errors"] == 0 for r in results), results
    return server.lateness()


def in_process_lateness(guarded: bool, rounds: int = 20) -> tuple[float, float]:
    """The loop's worst lateness while 8 requests with 1 MiB bodies (in 64 KiB
    messages, as uvicorn delivers them) go through the middleware at once, no
    server or parser involved: what the middleware itself holds the loop for.
    Two figures: the first round (the first requests through a new middleware)
    and the worst of the other rounds."""
    from tarvex.asgi import TarvexMiddleware

    body = b'{"blob": "' + b"a" * ((1 << 20) - 12) + b'"}'
    chunks = [body[i:i + 65536] for i in range(0, len(body), 65536)]

    async def app(scope, receive, send):
        while (await receive()).get("more_body"):
            pass
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"{}"})

    target = TarvexMiddleware(app, max_body=2 << 20) if guarded else app
    scope = {"type": "http", "method": "POST",
             "headers": [(b"content-type", b"application/json")]}

    async def one() -> None:
        pending = [{"type": "http.request", "body": c, "more_body": i < len(chunks) - 1}
                   for i, c in enumerate(chunks)]

        async def receive():
            await asyncio.sleep(0)  # each message arrives on a later loop pass
            return pending.pop(0)

        async def send(message):
            pass

        await target(scope, receive, send)

    async def run() -> float:
        loop = asyncio.get_running_loop()
        worst = 0.0
        stop = False

        async def ticker():
            nonlocal worst
            while not stop:
                start = loop.time()
                await asyncio.sleep(0.001)
                worst = max(worst, loop.time() - start - 0.001)

        task = loop.create_task(ticker())
        await asyncio.gather(*(one() for _ in range(8)))
        first = worst
        worst = 0.0
        for _ in range(rounds - 1):
            await asyncio.gather(*(one() for _ in range(8)))
        stop = True
        await task
        return first * 1e3, worst * 1e3

    directory = tempfile.mkdtemp(prefix="tarvex-bench-")
    os.chdir(directory)
    return asyncio.run(run())


def threshold_table() -> None:
    from tarvex_core_rs import TarvexEngine

    os.chdir(tempfile.mkdtemp(prefix="tarvex-bench-"))
    engine = TarvexEngine()

    def sync_us(payload: bytes, repeat: int) -> float:
        best = float("inf")
        for _ in range(ROUNDS):
            started = time.perf_counter()
            for _ in range(repeat):
                engine.audit_payload(payload)
            best = min(best, (time.perf_counter() - started) / repeat)
        return best * 1e6

    async def async_us(payload: bytes, repeat: int) -> float:
        best = float("inf")
        for _ in range(ROUNDS):
            started = time.perf_counter()
            for _ in range(repeat):
                await engine.audit_payload_async(payload)
            best = min(best, (time.perf_counter() - started) / repeat)
        return best * 1e6

    print("inline/async threshold: the synchronous audit (blocks the loop) beside one awaited "
          "asynchronous audit (the loop stays free)")
    print(f"{'body':>8} {'sync us':>9} {'async us':>9}")
    for size in (1 << 10, 4 << 10, 16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20):
        payload = (b"The customer asked about the refund window. " * (size // 44 + 1))[:size]
        repeat = max(5, 2_000_000 // size)
        print(f"{size >> 10:>6} K {sync_us(payload, repeat):>9.1f} "
              f"{asyncio.run(async_us(payload, min(repeat, 2000))):>9.1f}")


def reading_table() -> None:
    """What each step of reading a request costs on the common path."""
    import timeit

    from tarvex import _native
    from tarvex.guard import Guard
    from tarvex.guard import asgi as guarded
    from tarvex.guard import bodies

    os.chdir(tempfile.mkdtemp(prefix="tarvex-bench-"))
    body = _body_4k()
    headers = [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"bench/1"),
               (b"accept", b"*/*"), (b"content-type", b"application/json"),
               (b"content-length", b"4096")]
    scope = {"type": "http", "method": "POST", "headers": headers, "query_string": b""}
    guard = Guard()
    engine = guard.engine
    audited = _native.json_joined(body)
    wanted = (b"content-type", b"content-length", b"content-encoding")
    methods = frozenset(("POST", "PUT", "PATCH", "DELETE"))

    def one_pass_read() -> dict:  # the header read the repeat check replaced
        found = {}
        for key, value in scope["headers"]:
            key = key.lower()
            if key in wanted:
                found[key] = value.decode("latin-1")
        return found

    def best_us(statement, number: int = 20_000) -> float:
        return min(timeit.repeat(statement, number=number, repeat=7)) / number * 1e6

    rows = [
        ("1 Content-Type read, repeats refused", best_us(lambda: guarded._headers(scope)),
         best_us(one_pass_read)),
        ("2 JSON encoding check", best_us(
            lambda: body[:1] == b"\x00" or body[:1] >= b"\xfe" or body[1:2] == b"\x00"), 0.0),
        ("4 JSON string values: joining them", best_us(lambda: _native.json_joined(body)), 0.0),
        ("4 JSON string values: audit with them", best_us(lambda: engine.audit_payload(audited),
                                                          5000),
         best_us(lambda: engine.audit_payload(body), 5000)),
        ("7 any method (None) vs a method set", best_us(lambda: None is not None),
         best_us(lambda: "POST" not in methods)),
    ]
    print("reading a request, 4 KiB JSON in one message: each step now, beside what it "
          "replaced (least of 7 rounds), and the difference (goal: at most 1 us each)")
    print(f"  {'step':42s} {'now us':>8} {'before us':>10} {'added us':>9}")
    for name, now, before in rows:
        print(f"  {name:42s} {now:8.3f} {before:10.3f} {now - before:9.3f}")
    query = b"q=weather+in+Pune&days=3"
    cost = best_us(lambda: guard.check(bodies.form_text(query), record=False), 5000)
    print(f"  off the common path: a request with the query string {query.decode()!r}: "
          f"{cost:.2f} us more (one more audit)")

    async def app(scope, receive, send):
        await receive()
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"{}"})

    middleware = guarded.TarvexMiddleware(app, guard=guard)

    async def through(target, count: int) -> float:
        message = {"type": "http.request", "body": body, "more_body": False}

        async def receive():
            return message

        async def send(message):
            pass

        best = float("inf")
        for _ in range(7):
            started = time.perf_counter()
            for _ in range(count):
                await target(dict(scope), receive, send)
            best = min(best, (time.perf_counter() - started) / count)
        return best * 1e6

    bare, whole = asyncio.run(through(app, 5000)), asyncio.run(through(middleware, 5000))
    print(f"  the whole middleware in process, per request: {whole - bare:.2f} us over a "
          f"trivial app ({whole:.2f} vs {bare:.2f} us)")


WRK_SCRIPT = """wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = io.open("{body}", "rb"):read("*a")
"""


def wrk_round(server: Server, script: str) -> tuple[float, float]:
    """Requests per second under wrk (2 threads, 32 connections, SECONDS),
    and the server's CPU microseconds per request."""
    cpu = cpu_seconds(server.process.pid)
    result = subprocess.run(["wrk", "-t2", "-c32", f"-d{SECONDS:.0f}s", "-s", script,
                             f"http://127.0.0.1:{server.port}/tool"],
                            capture_output=True, text=True, timeout=SECONDS * 10 + 60,
                            check=True)
    cpu = cpu_seconds(server.process.pid) - cpu
    if "Non-2xx" in result.stdout or "Socket errors" in result.stdout:
        raise RuntimeError(f"wrk saw errors:\n{result.stdout}")
    rate = count = None
    for line in result.stdout.splitlines():
        if line.startswith("Requests/sec:"):
            rate = float(line.split()[1])
        elif " requests in " in line:
            count = int(line.split()[0])
    if rate is None or not count:
        raise RuntimeError(f"no rate in wrk's output:\n{result.stdout}")
    return rate, cpu / count * 1e6


def wrk_table(servers: dict | None = None) -> None:
    import shutil

    if shutil.which("wrk") is None:
        print("wrk: not installed (scripts/setup.sh --bench installs it)")
        return
    directory = tempfile.mkdtemp(prefix="tarvex-bench-")
    with open(os.path.join(directory, "body.json"), "wb") as handle:
        handle.write(_body_4k())
    script = os.path.join(directory, "post.lua")
    with open(script, "w") as handle:
        handle.write(WRK_SCRIPT.format(body=os.path.join(directory, "body.json")))
    own = servers is None
    if own:
        servers = {variant: Server(variant) for variant in ("bare", "guarded")}
    try:
        rounds: dict[str, list[tuple[float, float]]] = {"bare": [], "guarded": []}
        for _ in range(ROUNDS):
            for variant in rounds:
                rounds[variant].append(wrk_round(servers[variant], script))
    finally:
        if own:
            for server in servers.values():
                server.stop()
    bare, guarded = (max(r for r, _ in rounds[v]) for v in ("bare", "guarded"))
    bare_cpu, guarded_cpu = (min(c for _, c in rounds[v]) for v in ("bare", "guarded"))
    print(f"wrk, 4 KiB JSON POSTs, 2 threads x 32 connections, one uvicorn worker, best of "
          f"{ROUNDS} interleaved rounds of {SECONDS:.0f} s; server CPU per request (least)")
    print(f"  bare {bare:8.0f} requests/s   guarded {guarded:8.0f} requests/s   "
          f"{guarded / bare:.3f} x bare (goal: at least 0.95)")
    print(f"  CPU per request: bare {bare_cpu:.0f} us, guarded {guarded_cpu:.0f} us   "
          f"{bare_cpu / guarded_cpu:.3f} x bare")
    print("  per round (requests/s, bare/guarded): " + "  ".join(
        f"{b:.0f}/{g:.0f}" for (b, _), (g, _) in zip(rounds["bare"], rounds["guarded"])))


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(*sys.argv[2:5])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--load":
        load(sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threshold", action="store_true", help="only the threshold table")
    parser.add_argument("--reading", action="store_true",
                        help="only the cost of reading requests")
    parser.add_argument("--wrk", action="store_true", help="only guarded vs bare under wrk")
    options = parser.parse_args()
    if options.reading:
        reading_table()
        return 0
    if options.wrk:
        wrk_table()
        return 0
    threshold_table()
    if options.threshold:
        return 0
    print()
    reading_table()

    print()
    variants = ("bare", "guarded", "trail-hmac", "trail-ed25519", "trail-ed25519-batched")
    servers = {variant: Server(variant) for variant in variants}
    try:
        # Rounds interleave the variants, so that a busy spell of the
        # machine does not fall on one variant only.
        rounds: dict[str, list[tuple[float, float]]] = {v: [] for v in variants}
        for _ in range(ROUNDS):
            for variant in variants:
                rounds[variant].append(throughput_round(servers[variant]))
        rates = {v: max(r for r, _ in rounds[v]) for v in variants}
        cpu = {v: min(c for _, c in rounds[v]) for v in variants}
        half = rates["bare"] / 2
        latencies: dict[str, list[tuple[float, float, float, float]]] = {"bare": [],
                                                                          "guarded": []}
        for _ in range(ROUNDS):
            for variant in latencies:
                latencies[variant].append(latency(servers[variant], half))
        lateness = {v: max(big_bodies(servers[v]) for _ in range(2)) for v in ("bare", "guarded")}
        wrk_table({v: servers[v] for v in ("bare", "guarded")})
    finally:
        for server in servers.values():
            server.stop()

    print(f"4 KiB JSON bodies, closed loop ({LOADERS} generator processes x "
          f"{CLOSED_CONNECTIONS} connections), best of {ROUNDS} interleaved rounds of "
          f"{SECONDS:.0f} s; server CPU per request (least of the rounds)")
    for variant in variants:
        print(f"  {variant:22s} {rates[variant]:8.0f} requests/s  "
              f"{rates[variant] / rates['bare']:.3f} x bare   "
              f"CPU {cpu[variant]:6.0f} us/request  {cpu['bare'] / cpu[variant]:.3f} x bare")
    print(f"open loop at {half:.0f} requests/s (half the bare maximum), {ROUNDS} interleaved "
          f"rounds of {SECONDS:.0f} s: p50 / p99 per round")
    for variant, values in latencies.items():
        shown = "  ".join(f"{p50:6.0f} / {p99:6.0f} us" for p50, p99, _, _ in values)
        print(f"  {variant:8s} {shown}")
    added = (min(v[1] for v in latencies["guarded"]) - min(v[1] for v in latencies["bare"]))
    print(f"  added p99 (least guarded p99 - least bare p99): {added:.0f} us "
          "(target: at most 100 us)")
    print("  inside the server, per request, above the middleware's place: p50 / p99 per round")
    for variant, values in latencies.items():
        shown = "  ".join(f"{p50:6.1f} / {p99:6.1f} us" for _, _, p50, p99 in values)
        print(f"  {variant:8s} {shown}")
    inside = (statistics.median(v[3] for v in latencies["guarded"])
              - statistics.median(v[3] for v in latencies["bare"]))
    print(f"  the middleware's own p99 (median guarded - median bare): {inside:.1f} us "
          "(target: at most 100 us)")
    print("1 MiB bodies, 8 clients each posting one then pausing 50 ms, 2 x 3 s: worst "
          "event-loop lateness (a 1 ms ticker in the server)")
    print(f"  bare {lateness['bare']:.2f} ms   guarded {lateness['guarded']:.2f} ms "
          "(target: at most 2 ms)")
    print("the same 8 x 1 MiB, in process (middleware and a trivial app, no server), "
          "20 rounds: worst lateness after the first round")
    bare_first, bare_rest = in_process_lateness(False)
    guarded_first, guarded_rest = in_process_lateness(True)
    print(f"  bare {bare_rest:.2f} ms   guarded {guarded_rest:.2f} ms (target: at most 2 ms); "
          f"first round: bare {bare_first:.2f} ms, guarded {guarded_first:.2f} ms "
          "(the first requests through a new middleware)")
    print("anchor: guard services running ML classifiers take tens to hundreds of milliseconds "
          "per prompt on a CPU")
    return 0


if __name__ == "__main__":
    sys.exit(main())
