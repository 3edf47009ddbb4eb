"""What the `tarvex scan` command adds to the engine.

Run (from the repository root, after scripts/setup.sh):

    .venv/bin/python bench/bench_cli.py [--rounds 5]

Times two whole processes, both started with this environment's own
interpreter binary (no shell, no console-script shim):
  - `python -m tarvex scan TREE --format sarif --quiet --output FILE`;
  - `python -c "...TarvexEngine().scan_directory_detailed(TREE)"`.
Trees: the scanner benchmark's seeded generated tree (bench/out, made by
bench_scanner.py on first use; 781,211 findings) and the interpreter's
library tree (a realistic code base). Prints the medians and the ratio beside
the anchor (the command at most 1.3 times the one-liner).
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_scanner  # noqa: E402  (the generated tree)

ONE_LINER = "from tarvex_core_rs import TarvexEngine; TarvexEngine().scan_directory_detailed({!r})"


def median_seconds(argv: list[str], cwd: str, rounds: int) -> float:
    subprocess.run(argv, cwd=cwd, check=False, stdout=subprocess.DEVNULL)  # warm caches
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, check=False, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    trees = {
        "generated": str(bench_scanner.generated_tree()),
        "library": sysconfig.get_paths()["stdlib"],
    }
    python = sys.executable
    print(f"{'tree':>10}  {'tarvex scan --format sarif':>27}  {'one-liner':>10}  {'ratio':>6}")
    with tempfile.TemporaryDirectory() as work:
        for name, tree in trees.items():
            report = str(Path(work) / "report.sarif")
            command = [python, "-m", "tarvex", "scan", tree, "--format", "sarif", "--quiet",
                       "--output", report]
            baseline = [python, "-c", ONE_LINER.format(tree)]
            ours = median_seconds(command, work, args.rounds)
            theirs = median_seconds(baseline, work, args.rounds)
            size = Path(report).stat().st_size / 1e6
            print(f"{name:>10}  {ours * 1e3:22.0f} ms  {theirs * 1e3:7.0f} ms  {ours / theirs:6.2f}"
                  f"   (report {size:.1f} MB)")
    print("anchor: the command at most 1.3 times the one-liner")
    return 0


if __name__ == "__main__":
    sys.exit(main())
