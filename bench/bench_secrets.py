"""Provider-format secrets and personal data: `find_secrets` per call.

Run:  .venv/bin/python bench/bench_secrets.py          (after scripts/setup.sh --bench)

Texts of 64 B, 4 KiB and 1 MiB, one core (the call runs on the calling
thread):
  - prose: the docstrings of the interpreter's standard library modules and
    their functions and classes (ordinary English with some code in it);
  - source: the standard library's own .py files, as bench_audit.py reads them;
  - 4 KiB of prose with a generated (fake) GitHub token, AWS key ID and e-mail
    address in it, so that the candidates' checks run.
Anchor, on the same bytes in the same run: the engine's audit of the payload
(`tarvex._native.audit`, the eight built-in patterns), printed as the ratio
find_secrets / audit. Figures are medians of batches filling about 0.6 s.
"""

from __future__ import annotations

import importlib
import inspect
import os
import pkgutil
import random
import statistics
import string
import sys
import sysconfig
import time
import zlib
from pathlib import Path

from tarvex import _native

SIZES = {"64 B": 64, "4 KiB": 4096, "1 MiB": 1 << 20}


def cut(text: bytes, size: int) -> bytes:
    """`text` repeated to `size` bytes, cut at a character boundary."""
    return (text * (size // len(text) + 1))[:size].decode("utf-8", "ignore").encode()


def prose() -> bytes:
    docs: list[str] = []
    for info in sorted(pkgutil.iter_modules(), key=lambda m: m.name):
        if info.name.startswith("_") or not hasattr(info.module_finder, "path"):
            continue
        if not str(info.module_finder.path).startswith(sysconfig.get_paths()["stdlib"]):
            continue
        if info.name in {"antigravity", "this", "idlelib", "turtledemo", "tkinter", "turtle"}:
            continue
        try:
            module = importlib.import_module(info.name)
        except Exception:  # a module that needs what this machine lacks
            continue
        for _name, item in sorted(vars(module).items()):
            doc = inspect.getdoc(item) if callable(item) or inspect.ismodule(item) else None
            if doc and len(doc) > 80:
                docs.append(doc)
        if sum(map(len, docs)) > 2 << 20:
            break
    return "\n\n".join(dict.fromkeys(docs)).encode()


def source() -> bytes:
    root = Path(sysconfig.get_paths()["stdlib"])
    return b"".join(p.read_bytes() for p in sorted(root.glob("*.py")))


def with_fakes(text: bytes) -> bytes:
    """4 KiB of `text` with three generated values in it (fakes in the
    providers' formats, not real credentials)."""
    rng = random.Random(1)
    alnum = string.digits + string.ascii_uppercase + string.ascii_lowercase
    body = "".join(rng.choice(alnum) for _ in range(30))
    crc, tail = zlib.crc32(body.encode()), ""
    for _ in range(6):
        crc, digit = divmod(crc, 62)
        tail = alnum[digit] + tail
    key_id = "AKIA" + "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") for _ in range(16))
    extra = f" token ghp_{body}{tail} key {key_id} mail jane.doe@acme.io ".encode()
    base = cut(text, 4096 - len(extra))
    middle = base.rfind(b" ", 0, len(base) // 2)
    return base[:middle] + extra + base[middle:]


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


def show(seconds: float) -> str:
    return f"{seconds * 1e6:10.2f} µs"


def main() -> None:
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    texts = {"prose": prose(), "source": source()}
    cases = [(f"{kind} {label}", cut(text, size)) for kind, text in texts.items()
             for label, size in SIZES.items()]
    cases.insert(2, ("prose 4 KiB + 3 fakes", with_fakes(texts["prose"])))
    print(f"Python {sys.version.split()[0]}, one core; anchor: tarvex._native.audit (8 patterns)")
    print(f"{'text':24} {'find_secrets':>13} {'pii=False':>13} {'audit':>13} {'ratio':>6} {'GB/s':>6}"
          f"  matches")
    for name, data in cases:
        found = _native.find_secrets(data)
        ours = per_call(_native.find_secrets, data)
        secrets_only = per_call(lambda d: _native.find_secrets(d, pii=False), data)
        anchor = per_call(_native.audit, data)
        print(f"{name:24} {show(ours)} {show(secrets_only)} {show(anchor)} {ours / anchor:6.2f}"
              f" {len(data) / ours / 1e9:6.2f}  {sorted({rule for rule, _s, _e in found})}")


if __name__ == "__main__":
    main()
