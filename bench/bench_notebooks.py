"""Reading notebooks' code cells for the scan: the core beside Python's json
module, and beside the native scan of the same bytes (the anchor).

Run (after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_notebooks.py [--notebooks 77]

The notebooks are generated: about 35 KB each (2.7 MB for 77), code cells
of the interpreter's standard-library sources beside markdown cells and
outputs, written as Jupyter writes them (indent 1, non-ASCII as it is).
Best of 5 runs over all of them, on one thread; figures move with the
machine's load, the ratios are the point.
"""

from __future__ import annotations

import argparse
import json
import os
import sysconfig
import time
from pathlib import Path

from tarvex import _native
from tarvex.scanning import notebook_code, python_notebook_code


def notebooks(count: int) -> list[bytes]:
    root = Path(sysconfig.get_paths()["stdlib"])
    sources = [p.read_text(errors="replace") for p in sorted(root.glob("*.py"))[:200]]
    made = []
    for n in range(count):
        cells = []
        for k in range(12):
            code = sources[(n * 12 + k) % len(sources)][:2400]
            cells.append({"cell_type": "code", "execution_count": k, "metadata": {},
                          "outputs": [{"output_type": "stream", "name": "stdout",
                                       "text": ["done\n"]}],
                          "source": code.splitlines(keepends=True)})
            cells.append({"cell_type": "markdown", "metadata": {},
                          "source": ["## Step %d\n" % k, "Notes about the step.\n"]})
        made.append(json.dumps({"cells": cells, "metadata": {}, "nbformat": 4,
                                "nbformat_minor": 5}, indent=1, ensure_ascii=False).encode())
    return made


def best(func, repeats: int = 5) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        func()
        times.append(time.perf_counter() - started)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--notebooks", type=int, default=77)
    args = parser.parse_args()
    data = notebooks(args.notebooks)
    size = sum(len(d) for d in data)
    assert all(notebook_code(d) == python_notebook_code(d) for d in data)
    print(f"{len(data)} notebooks, {size / 1e6:.1f} MB; load {os.getloadavg()[0]:.1f}")
    scan = best(lambda: [_native.scan_text(d) for d in data])
    core = best(lambda: [notebook_code(d) for d in data])
    python = best(lambda: [python_notebook_code(d) for d in data])
    print(f"  anchor: native scan of the bytes  {scan * 1e3:8.1f} ms")
    print(f"  code cells, core                  {core * 1e3:8.1f} ms  {python / core:6.1f}x Python")
    print(f"  code cells, Python json module    {python * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
