"""The trail's cost on the caller's thread and the wait for durability.

Run from the project root after scripts/setup.sh --bench:

    .venv/bin/python bench/bench_trail.py

For an HMAC trail and for Ed25519 trails signing each block and sealing 32
at a time:

1. the CPU time the submitting thread spends per block (time.thread_time
   around Trail.submit_async, which is what the ASGI guard runs on its event
   loop), beside the CPU time per block of the writer's committer thread,
   which builds, signs, writes and syncs them (what the caller's thread
   paid per block before the work moved: the anchor);
2. the time from submit to the block being on disk (the future done), at a
   fixed offered rate from an asyncio loop, p50 and p99: the response
   latency the guard adds by waiting for durability;
3. fdatasync calls per block at that rate (group commit).

Anchor: an fdatasync of 200 bytes takes about 160 us at the median on this
kind of machine (measured here, printed). Figures come from one run on a
shared machine; the machine's load is printed with them.
"""

import asyncio
import os
import statistics
import sys
import tempfile
import threading
import time

from tarvex import trail as trails
from tarvex.trail import Trail, TrailKey

BLOCKS = 20_000
RATE = 4_000  # blocks per second offered in the latency run
SECONDS = 3.0
VERDICT = {"compliant": True, "action": "pass", "rule_ids": [], "risk_level": "LOW"}
PAYLOAD = b'{"tool": "search", "query": "weather in Pune"}' * 80  # about 4 KiB


def _key(kind: str, directory: str) -> TrailKey:
    if kind == "hmac":
        return TrailKey.hmac_secret("bench-secret-0123456789abcdef")
    from tarvex_core_rs import TarvexEngine

    pair = TarvexEngine().generate_keypair()
    path = os.path.join(directory, "key")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as handle:
        handle.write(pair["private_key_pem"])
    return TrailKey.ed25519_private(path)


class _Counted:
    """Counts the committer's syncs and its thread's CPU time."""

    def __init__(self, trail: Trail) -> None:
        self.syncs = 0
        self.cpu = 0.0
        original = trail._drain_locked

        def drain(whole: bool) -> None:
            start = time.thread_time()
            original(whole)
            self.cpu += time.thread_time() - start
            self.syncs += 1

        trail._drain_locked = drain  # type: ignore[method-assign]


def submit_cost(kind: str, batch: int) -> tuple[float, float]:
    async def run(trail: Trail) -> float:
        futures = []
        start = time.thread_time()
        for _ in range(BLOCKS):
            futures.append(trail.submit_async(VERDICT, PAYLOAD)[1])
        caller = (time.thread_time() - start) / BLOCKS
        await asyncio.gather(*futures)
        return caller

    with tempfile.TemporaryDirectory() as directory:
        os.chdir(directory)
        trail = Trail(_key(kind, directory), directory, batch=batch)
        counted = _Counted(trail)
        caller = asyncio.run(run(trail))
        trail.close()
        return caller * 1e6, counted.cpu / BLOCKS * 1e6


async def _latency_run(trail: Trail) -> list[float]:
    loop = asyncio.get_running_loop()
    waits: list[float] = []
    pending = []

    async def one() -> None:
        began = time.perf_counter()
        _, durable = trail.submit_async(VERDICT, PAYLOAD)
        await durable
        waits.append(time.perf_counter() - began)

    period = 1.0 / RATE
    start = loop.time()
    count = int(RATE * SECONDS)
    for i in range(count):
        delay = start + i * period - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        pending.append(asyncio.ensure_future(one()))
    await asyncio.gather(*pending)
    return waits


def durability_latency(kind: str, batch: int) -> tuple[float, float, float]:
    with tempfile.TemporaryDirectory() as directory:
        os.chdir(directory)
        trail = Trail(_key(kind, directory), directory, batch=batch)
        counted = _Counted(trail)
        waits = sorted(asyncio.run(_latency_run(trail)))
        trail.close()
        p50 = statistics.median(waits) * 1e6
        p99 = waits[int(len(waits) * 0.99) - 1] * 1e6
        return p50, p99, counted.syncs / len(waits)


def fdatasync_anchor() -> float:
    with tempfile.TemporaryDirectory() as directory:
        fd = os.open(os.path.join(directory, "f"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        times = []
        for _ in range(300):
            os.write(fd, b"x" * 200)
            began = time.perf_counter()
            os.fdatasync(fd)
            times.append(time.perf_counter() - began)
        os.close(fd)
        return statistics.median(times) * 1e6


def main() -> int:
    here = os.getcwd()
    print(f"load: {os.getloadavg()[0]:.1f} (1 min), {os.cpu_count()} cores")
    print(f"anchor: fdatasync of 200 B, median of 300: {fdatasync_anchor():.0f} us")
    variants = (("hmac", 1), ("ed25519", 1), ("ed25519", 32))
    print(f"{BLOCKS} blocks submitted back to back (4 KiB payloads): CPU per block")
    for kind, batch in variants:
        caller, committer = submit_cost(kind, batch)
        print(f"  {kind:8s} batch={batch:<3d} submitting thread {caller:5.1f} us   committer "
              f"{committer:6.1f} us   ({caller / committer:.2f} x the committer's)")
    print(f"{RATE} blocks/s offered from an asyncio loop for {SECONDS:.0f} s: submit to on disk")
    for kind, batch in variants:
        p50, p99, syncs = durability_latency(kind, batch)
        print(f"  {kind:8s} batch={batch:<3d} p50 {p50:7.0f} us   p99 {p99:7.0f} us   "
              f"{syncs:.3f} committer rounds (one fdatasync each) per block")
    os.chdir(here)
    print(f"load after: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
