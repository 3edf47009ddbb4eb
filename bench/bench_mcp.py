"""The MCP stdio proxy's added latency per tool call.

Run from the project root after scripts/setup.sh --bench:

    .venv/bin/python bench/bench_mcp.py            # about 30 s
    .venv/bin/python bench/bench_mcp.py --calls 5000

One client (this script) calls a tool over newline-delimited JSON-RPC, one
call in flight at a time, and times each round trip. The server is a minimal
one in this file: it answers every ``tools/call`` with a fixed result, so
that what is timed is the transport and what sits in it. Variants, each its
own server process, rounds interleaved:

- direct: the client talks to the server's pipes;
- relay (anchor): the simplest stdio proxy, a thread per direction copying
  bytes with nothing in between: what putting any process in the pipe costs;
- guarded: ``tarvex mcp-guard -- SERVER``, auditing the call's arguments and
  its result with the engine (block mode, no trail).

Figures: the median and p99 round trip of each, and the proxy's added
median (guarded minus direct; goal at most 100 us), beside the relay's, so
the part that is the guard's own work (guarded minus relay) shows apart from
the two extra pipe hops. Beside them, measured in process where a busy
machine adds little noise: the session's own time for one call (the request
and its result, read and audited), median of many. Each figure is the least
median of the rounds; one run on a shared machine.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

CALL = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "tools/call",
                   "params": {"name": "search", "arguments": {
                       "query": "quarterly revenue by region for the last two years",
                       "limit": 20, "filters": {"region": ["emea", "apac"]}}}})
RESULT = {"content": [{"type": "text", "text": "Revenue rose 4% in EMEA and 7% in APAC; "
                       "the detailed table follows. " * 6}], "isError": False}


def serve() -> None:
    """The benchmark's server: answers each request line at once."""
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        request = json.loads(line)
        if "id" not in request:
            continue
        out.write(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": RESULT}).encode()
                  + b"\n")
        out.flush()


def relay(command: list[str]) -> None:
    """A stdio proxy with nothing in it: two threads copying lines."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def pump(source: int, target: int) -> None:
        while True:
            data = os.read(source, 1 << 16)
            if not data:
                break
            os.write(target, data)

    def to_server() -> None:
        pump(0, process.stdin.fileno())
        process.stdin.close()

    thread = threading.Thread(target=to_server, daemon=True)
    thread.start()
    pump(process.stdout.fileno(), 1)
    process.wait()


def round_trips(command: list[str], calls: int) -> list[float]:
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    requests = [CALL.replace('"id": 0', f'"id": {i}').encode() + b"\n" for i in range(calls)]
    reader = process.stdout
    times = []
    pending = b""
    for request in requests:
        start = time.perf_counter_ns()
        os.write(process.stdin.fileno(), request)
        while b"\n" not in pending:
            pending += os.read(reader.fileno(), 1 << 16)
        _, pending = pending.split(b"\n", 1)
        times.append((time.perf_counter_ns() - start) / 1000)
    process.stdin.close()
    process.wait(30)
    return times[calls // 10:]  # the first tenth warms up


def in_process(calls: int) -> float:
    from tarvex.guard import Guard
    from tarvex.guard.mcp import McpSession

    session = McpSession(Guard())
    answers = [json.dumps({"jsonrpc": "2.0", "id": i, "result": RESULT}).encode()
               for i in range(calls)]
    requests = [CALL.replace('"id": 0', f'"id": {i}').encode() for i in range(calls)]
    times = []
    for request, answer in zip(requests, answers):
        start = time.perf_counter_ns()
        forward, _ = session.from_client(request)
        back, _ = session.from_server(answer)
        times.append((time.perf_counter_ns() - start) / 1000)
        assert forward is request and back is answer
    return statistics.median(times[calls // 10:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--relay", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return
    if args.relay:
        relay(args.relay)
        return
    server = [sys.executable, os.path.abspath(__file__), "--serve"]
    variants = {
        "direct": server,
        "relay": [sys.executable, os.path.abspath(__file__), "--relay", *server],
        "guarded": [sys.executable, "-m", "tarvex", "mcp-guard", "--", *server],
    }
    medians: dict[str, list[float]] = {name: [] for name in variants}
    tails: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(args.rounds):
        for name, command in variants.items():
            times = sorted(round_trips(command, args.calls))
            medians[name].append(statistics.median(times))
            tails[name].append(times[int(len(times) * 0.99)])
    best = {name: min(values) for name, values in medians.items()}
    print(f"round trip per tools/call, {args.calls} calls x {args.rounds} rounds "
          f"(least median of the rounds; p99 of that round set's least)")
    for name in variants:
        print(f"  {name:8s} median {best[name]:7.1f} us   p99 {min(tails[name]):7.1f} us")
    print(f"  added by the guard (guarded - direct): {best['guarded'] - best['direct']:6.1f} us "
          f"(goal <= 100 us)")
    print(f"  added by a bare relay (anchor):        {best['relay'] - best['direct']:6.1f} us")
    print(f"  the guard's own work (guarded - relay): {best['guarded'] - best['relay']:6.1f} us")
    print(f"  in process, one call's request and result read and audited: "
          f"{in_process(args.calls):.1f} us (median)")
    print(f"  load: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
