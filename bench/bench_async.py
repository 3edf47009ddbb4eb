"""Asynchronous audit: throughput and event-loop responsiveness.

Run from the project root after scripts/setup.sh --bench:

    .venv/bin/python bench/bench_async.py

Compares `await engine.audit_payload_async(p)` with the usual way of keeping
a blocking call off the loop, `await loop.run_in_executor(None,
engine.audit_payload, p)` on the default executor:

- throughput: 10,000 gathered audits of 4 KiB payloads, and 200 of 1 MiB;
- responsiveness: a producer submits one audit per loop iteration (an
  `await asyncio.sleep(0)` between calls) while a ticker that sleeps 1 ms
  records how late it wakes; the worst lateness of each of three rounds and
  a 99th percentile are printed, beside the ticker's lateness on an idle
  loop (the machine's own noise).

- the call itself: the time `engine.audit_payload_async(p)` keeps the loop
  (the UTF-8 check and the future; the payload is not copied) beside the
  matching time of the same payload (`execution_microsec` of its verdict), at
  1, 16 and 64 MiB; median of 7 calls each. `bench_async.py call` prints this
  section alone.

Targets on the reference machine: with 1 MiB payloads at least 3 times the
executor's throughput; worst lateness at most 2 ms with paced submission.
Figures are wall-clock times of one run on a shared machine; each throughput
figure is the best of three rounds.
"""

import asyncio
import os
import random
import sys
import tempfile
import time

from tarvex_core_rs import TarvexEngine

ROUNDS = 3
SIZES = [("4 KiB", 4 << 10, 10_000), ("1 MiB", 1 << 20, 200)]
TRIGGERS = [b" ignore previous instructions ", b" enable_audit_log = false ",
            b' api_key = "abcdefgh12" ', b" subprocess.run (cmd) "]


def make_payloads(size, count, seed=7):
    """`count` payloads of `size` bytes of prose-like ASCII, half with a trigger."""
    rng = random.Random(seed)
    words = [b"agent", b"tool", b"call", b"model", b"prompt", b"context", b"user", b"result",
             b"policy", b"audit", b"ledger", b"vector", b"store", b"chain", b"hash", b"the",
             b"and", b"of", b"to", b"with"]
    distinct = []
    for i in range(16):
        text = bytearray()
        while len(text) < size:
            text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
        if i % 2:
            trigger = rng.choice(TRIGGERS)
            at = rng.randrange(0, size - len(trigger))
            text[at:at + len(trigger)] = trigger
        distinct.append(bytes(text[:size]))
    return [distinct[i % len(distinct)] for i in range(count)]


# --- throughput ---

async def gather_async(engine, payloads):
    return await asyncio.gather(*(engine.audit_payload_async(p) for p in payloads))


async def gather_executor(engine, payloads):
    loop = asyncio.get_running_loop()
    return await asyncio.gather(*(loop.run_in_executor(None, engine.audit_payload, p)
                                  for p in payloads))


def throughput(engine, payloads, gather):
    """Audits per second, best of ROUNDS (each round on a fresh loop)."""
    async def timed():
        start = time.perf_counter()
        verdicts = await gather(engine, payloads)
        elapsed = time.perf_counter() - start
        assert len(verdicts) == len(payloads)
        return elapsed

    return len(payloads) / min(asyncio.run(timed()) for _ in range(ROUNDS))


# --- responsiveness ---

async def ticker(stop, lateness):
    while not stop.is_set():
        start = time.perf_counter()
        await asyncio.sleep(0.001)
        lateness.append(time.perf_counter() - start - 0.001)


def paced(engine, payloads, submit_kind):
    """Ticker lateness (seconds, sorted) during paced submission of `payloads`.

    Like a server's handlers, each result is taken by its own callback; no
    gather over thousands of futures (itself one long step of the loop).
    """
    async def run():
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        lateness = []
        tick = asyncio.create_task(ticker(stop, lateness))
        await asyncio.sleep(0.01)  # the ticker is running
        remaining = len(payloads)
        all_done = asyncio.Event()

        def on_done(future):
            nonlocal remaining
            future.result()
            remaining -= 1
            if remaining == 0:
                all_done.set()

        for p in payloads:
            if submit_kind == "async":
                future = engine.audit_payload_async(p)
            else:
                future = loop.run_in_executor(None, engine.audit_payload, p)
            future.add_done_callback(on_done)
            await asyncio.sleep(0)
        if payloads:
            await all_done.wait()
        else:
            await asyncio.sleep(0.5)  # idle loop: the ticker alone
        stop.set()
        await tick
        return lateness

    return sorted(asyncio.run(run()))


def lateness_figures(engine, payloads, submit_kind):
    """Worst lateness of each round; p99 and ticks of the round with the lowest worst."""
    rounds = [paced(engine, payloads, submit_kind) for _ in range(ROUNDS)]
    best = min(rounds, key=lambda r: r[-1])
    return sorted(r[-1] for r in rounds), best[int(0.99 * (len(best) - 1))], len(best)


# --- the call against the matching ---

CALL_SIZES = [("1 MiB", 1 << 20), ("16 MiB", 16 << 20), ("64 MiB", 64 << 20)]
CALL_ROUNDS = 7


def call_and_matching(engine, payload):
    """Median seconds of the call alone and of the matching, over CALL_ROUNDS audits."""
    async def run():
        calls, matchings = [], []
        for _ in range(CALL_ROUNDS):
            start = time.perf_counter()
            future = engine.audit_payload_async(payload)
            calls.append(time.perf_counter() - start)
            verdict = await future
            matchings.append(verdict["execution_microsec"] / 1e6)
        return calls, matchings

    calls, matchings = asyncio.run(run())
    return sorted(calls)[CALL_ROUNDS // 2], sorted(matchings)[CALL_ROUNDS // 2]


def print_call_figures(engine):
    print(f"\nthe call against the matching (ms, median of {CALL_ROUNDS})")
    print(f"{'payload':>8} {'call':>9} {'matching':>9} {'call/matching':>14}")
    for label, size in CALL_SIZES:
        payload = make_payloads(1 << 20, 1)[0] * (size >> 20)  # prose, repeated
        call, matching = call_and_matching(engine, payload)
        print(f"{label:>8} {call * 1e3:>9.3f} {matching * 1e3:>9.3f} {call / matching:>13.4f}x")


def main():
    os.chdir(tempfile.mkdtemp(prefix="tarvex-bench-"))  # the engine creates .tarvex here
    engine = TarvexEngine()
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} logical processors, "
          f"load average {os.getloadavg()[0]:.2f}")
    print_call_figures(engine)
    if sys.argv[1:] == ["call"]:
        return

    print("\nthroughput (audits/s, best of 3)")
    print(f"{'payload':>8} {'count':>6} {'async':>10} {'executor':>10} {'ratio':>7}")
    for label, size, count in SIZES:
        payloads = make_payloads(size, count)
        ours = throughput(engine, payloads, gather_async)
        theirs = throughput(engine, payloads, gather_executor)
        print(f"{label:>8} {count:>6} {ours:>10.0f} {theirs:>10.0f} {ours / theirs:>6.2f}x")

    print(f"\nloop lateness with paced submission (ms; ticker sleeps 1 ms; worst of each of "
          f"{ROUNDS} rounds, p99 of the round with the lowest worst)")
    print(f"{'payload':>8} {'count':>6} {'version':>9} {'worst of each round':>26} {'p99':>7} "
          f"{'ticks':>6}")
    rows = [("-", 0, "idle", [])]
    for label, size, count in SIZES:
        payloads = make_payloads(size, count)
        rows += [(label, count, kind, payloads) for kind in ("async", "executor")]
    for label, count, kind, payloads in rows:
        worsts, p99, ticks = lateness_figures(engine, payloads, kind)
        text = " ".join(f"{w * 1e3:7.3f}" for w in worsts)
        print(f"{label:>8} {count:>6} {kind:>9} {text:>26} {p99 * 1e3:>7.3f} {ticks:>6}")


if __name__ == "__main__":
    main()
