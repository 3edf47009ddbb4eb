"""Audit throughput: `audit_payload` beside the same check in pure Python.

Run:  .venv/bin/python bench/bench_audit.py          (after scripts/setup.sh --bench)

The Python version does what a service would do without the engine: decode
the payload as UTF-8, run the eight patterns compiled with `re`, collect the
five gates. Payloads are ordinary source text (the interpreter's standard
library, repeated to size), so both sides see realistic near-misses.
Figures are per call, from one run, with the engine constructed beforehand;
the ratios are the point.
"""

from __future__ import annotations

import re
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

from tarvex_core_rs import TarvexEngine

from builtin_patterns import PATTERNS  # beside this script

COMPILED = [re.compile(p) for p in PATTERNS]


def python_audit(payload: bytes) -> list[int]:
    text = payload.decode("utf-8")
    return [i for i, pattern in enumerate(COMPILED[:5]) if pattern.search(text)]


def corpus(size: int) -> bytes:
    """`size` bytes of the interpreter's own standard library sources: ordinary
    source text that stays the same whatever this repository holds."""
    root = Path(sysconfig.get_paths()["stdlib"])
    text = b"".join(p.read_bytes() for p in sorted(root.glob("*.py")))
    # Cut at a character boundary.
    return (text * (size // len(text) + 1))[:size].decode("utf-8", "ignore").encode()


def per_call(func, payload: bytes, budget: float = 0.6) -> float:
    """Median seconds per call over batches filling about `budget` seconds."""
    func(payload)
    start = time.perf_counter()
    calls = 0
    while time.perf_counter() - start < 0.05:
        func(payload)
        calls += 1
    batch = max(1, calls)
    samples = []
    deadline = time.perf_counter() + budget
    while time.perf_counter() < deadline or len(samples) < 5:
        t0 = time.perf_counter()
        for _ in range(batch):
            func(payload)
        samples.append((time.perf_counter() - t0) / batch)
    return statistics.median(samples)


CONSTRUCTION = """
import time
t0 = time.perf_counter()
from tarvex_core_rs import TarvexEngine
t1 = time.perf_counter()
TarvexEngine()
t2 = time.perf_counter()
for _ in range(1000):
    TarvexEngine()
t3 = time.perf_counter()
print(t1 - t0, t2 - t1, (t3 - t2) / 1000)
"""


def construction(tmp: str) -> None:
    out = subprocess.run(
        [sys.executable, "-c", CONSTRUCTION], cwd=tmp, capture_output=True, text=True, check=True
    ).stdout.split()
    imported, first, later = (float(x) for x in out)
    print(
        f"import {imported * 1e3:.2f} ms; first engine {first * 1e3:.3f} ms (anchor <= 20 ms); "
        f"later engines {later * 1e3:.4f} ms each (anchor <= 1 ms)"
    )


def main() -> int:
    import tempfile

    import os

    with tempfile.TemporaryDirectory() as tmp:
        construction(tmp)
        os.chdir(tmp)  # the engine creates its working directory here
        engine = TarvexEngine()
    print(f"{'payload':>8}  {'engine':>12}  {'python re':>12}  {'speed-up':>9}  {'engine GB/s':>11}")
    for label, size in (("64 B", 64), ("4 KiB", 4096), ("1 MiB", 1 << 20)):
        payload = corpus(size)
        ours = per_call(engine.audit_payload, payload)
        theirs = per_call(python_audit, payload, budget=1.5 if size > 4096 else 0.6)
        print(
            f"{label:>8}  {ours * 1e6:9.3f} us  {theirs * 1e6:9.1f} us  {theirs / ours:8.0f}x"
            f"  {len(payload) / ours / 1e9:11.2f}"
        )
    print("anchors: <= 1 us at 64 B; >= 100x the re version at 4 KiB; >= 1 GB/s at 1 MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
