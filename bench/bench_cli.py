"""What the `tarvex scan` command adds to the native scan, and how it compares.

Run (from the repository root, after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_cli.py [--rounds 3] [--tools-venv DIR]

Times whole processes, all started with this environment's own interpreter
binary (no shell, no console-script shim):
  - the command: `python -m tarvex scan TREE --format F --quiet --output FILE`
    (file selection, findings, filters, report);
  - the anchor: a one-line program that hands the same file selection
    (computed beforehand, read from a file) to tarvex._native.scan_files.
Trees: the interpreter's library (a real source tree; SARIF, anchor: at most
1.3 times the one-liner) and the scanner benchmark's seeded generated tree
(bench/out, made by bench_scanner.py on first use; more than 500,000
findings; JSON, anchor: at most 2 times the one-liner).

With --tools-venv DIR (a virtual environment holding semgrep, bandit and
detect-secrets, installed for the benchmark only:
`python3 -m venv build/tools-venv && build/tools-venv/bin/pip install
semgrep bandit detect-secrets`; outside bench/, whose C++ files the test command
format-checks), the same library tree is also scanned by
semgrep (offline, --metrics=off, the local rule file
bench/data/semgrep_tarvex_rules.yml holding our eight patterns), bandit and
detect-secrets, in the same run; their wall times and finding counts are
printed beside ours.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_scanner  # noqa: E402  (the generated tree)

from tarvex.scanning import selection  # noqa: E402

HERE = Path(__file__).resolve().parent
ONE_LINER = ("from tarvex import _native; "
             "_native.scan_files(open({!r}, 'rb').read().split(b'\\0'))")


def timed(argv: list[str], cwd: str, env: dict[str, str] | None = None) -> tuple[float, bytes]:
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, check=False, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start, done.stdout


def median_seconds(argv: list[str], cwd: str, rounds: int) -> float:
    timed(argv, cwd)  # warm caches
    return statistics.median(timed(argv, cwd)[0] for _ in range(rounds))


def compare_tools(tree: str, venv: Path, work: str, ours: tuple[float, int]) -> None:
    bin_dir = venv.resolve() / "bin"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", SEMGREP_SEND_METRICS="off")
    python = str(bin_dir / "python")
    runs = {
        # --no-git-ignore: the interpreter's library may sit in a git checkout
        # that ignores it (a pyenv tree does), and semgrep would then skip it all.
        "semgrep": [str(bin_dir / "semgrep"), "scan", "--metrics=off", "--disable-version-check",
                    "--no-git-ignore", "--config", str(HERE / "data/semgrep_tarvex_rules.yml"), "--json",
                    "--quiet", tree],
        "bandit": [python, "-m", "bandit", "-r", "-q", "-f", "json", tree],
        "detect-secrets": [python, "-m", "detect_secrets", "scan", "--all-files", tree],
    }
    print(f"\n{'tool':>16}  {'wall time':>10}  {'findings':>9}   (tree: {tree})")
    print(f"{'tarvex scan':>16}  {ours[0] * 1e3:7.0f} ms  {ours[1]:9d}")
    for name, argv in runs.items():
        seconds, out = timed(argv, work, env)
        try:
            document = json.loads(out)
        except ValueError:
            print(f"{name:>16}  {seconds * 1e3:7.0f} ms  {'(no JSON output)':>9}")
            continue
        if name == "semgrep":
            count = len(document.get("results", []))
        elif name == "bandit":
            count = len(document.get("results", []))
        else:
            count = sum(len(v) for v in document.get("results", {}).values())
        print(f"{name:>16}  {seconds * 1e3:7.0f} ms  {count:9d}   "
              f"(tarvex {ours[0] / seconds:.2f}x its time)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tools-venv", type=Path)
    parser.add_argument("--library-only", action="store_true",
                        help="skip the generated tree")
    args = parser.parse_args()
    trees = [("library", sysconfig.get_paths()["stdlib"], "sarif", 1.3)]
    if not args.library_only:
        trees.append(("generated", str(bench_scanner.generated_tree()), "json", 2.0))
    python = sys.executable
    print(f"{'tree':>10}  {'format':>6}  {'tarvex scan':>12}  {'one-liner':>10}  {'ratio':>6}  "
          f"{'anchor':>6}  findings")
    library_figures = (0.0, 0)
    with tempfile.TemporaryDirectory() as work:
        for name, tree, fmt, anchor in trees:
            chosen = selection.select([tree])
            listing = Path(work) / f"{name}.files"
            listing.write_bytes(b"\0".join(f.path for f in chosen.files))
            chosen.close()
            report = str(Path(work) / f"report.{fmt}")
            command = [python, "-m", "tarvex", "scan", tree, "--format", fmt, "--quiet",
                       "--no-fail-on-findings", "--output", report]
            baseline = [python, "-c", ONE_LINER.format(str(listing))]
            ours = median_seconds(command, work, args.rounds)
            theirs = median_seconds(baseline, work, args.rounds)
            document = json.loads(Path(report).read_text())
            count = (len(document["runs"][0]["results"]) if fmt == "sarif"
                     else document["summary"]["findings"])
            if name == "library":
                library_figures = (ours, count)
            print(f"{name:>10}  {fmt:>6}  {ours * 1e3:9.0f} ms  {theirs * 1e3:7.0f} ms  "
                  f"{ours / theirs:6.2f}  {anchor:6.1f}  {count}")
        if args.tools_venv is not None:
            compare_tools(trees[0][1], args.tools_venv, work, library_figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
