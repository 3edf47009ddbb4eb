"""Limits benchmark: what hostile inputs cost.

Run (from the repository root, after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_limits.py [--megabytes 8] [--findings 2000000]
        [--command-findings 3000000] [--formats json,sarif,...]

1. Rule-file loading time against flow nesting depth. Each file holds one
   rule and then `--megabytes` MB of flow items ("1, 1, ...") inside a flow
   sequence nested `depth` levels deep. Anchor: the same bytes at depth 1;
   the ratio shows how much more a byte costs at depth. A file nested beyond
   the loader's flow limit is refused, and the time to refuse it is shown.
2. Detailed-scan results for a file of `--findings` lines of "os.system(x)",
   one finding each: the Python memory held by the result per finding
   (tracemalloc: every allocation of the interpreter's allocators made while
   the call ran and still held by the result; RSS is not used, since freed
   arenas stay mapped), the call's time, and Ctrl-C latency: SIGINT is sent
   at several points of the call (10 % to 90 % of its duration) and the time
   until KeyboardInterrupt reaches Python is measured. Anchor for the memory:
   the same findings built in pure Python as dict literals sharing every
   string object except the line number (the least a list of such dicts can
   hold); for the latency: the 100 ms goal.
3. Ctrl-C latency of the command: `python -m tarvex scan TREE --format F
   --quiet --output FILE` over a file of `--command-findings` matching lines
   (3 M by default), for each report format. One run measures the command's
   duration; then SIGINT is sent to a fresh run at several points of it
   (10 % to 90 %), and the time from the signal to the process's exit is
   shown with the exit status (130 expected) and what it said on standard
   error (one line expected). Anchor: the 100 ms goal. The report is a new
   file each run (see scan_command).

Files are kept in bench/out/limits/. Single runs: the figures are of one run.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

from tarvex_core_rs import TarvexEngine

HERE = Path(__file__).resolve().parent
OUT = HERE / "out" / "limits"

RULE = "namespace: ns\nversion: 1\nrules:\n  - {id: R-1, name: n, severity: high}\n"


def nested_rule_file(path, depth, megabytes):
    items = "1, " * (megabytes * (1 << 20) // 3)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(RULE + "extra: " + "[" * depth + items + "1" + "]" * depth + "\n")


def time_load(engine, directory):
    started = time.perf_counter()
    result = engine.load_rules_from_dir(str(directory))
    return time.perf_counter() - started, result["total_rules_loaded"]


def bench_nesting(engine, megabytes):
    print(f"== rule file of {megabytes} MB of flow items, by flow nesting depth")
    print(f"{'depth':>6} {'seconds':>9} {'s/MB':>8} {'rules':>6} {'ratio to depth 1':>17}")
    anchor = None
    for depth in (1, 8, 16, 32, 33, 64, 990):
        directory = OUT / f"nest-{depth}"
        file = directory / "r.tarvex"
        if not file.exists():
            nested_rule_file(file, depth, megabytes)
        seconds, rules = time_load(engine, directory)
        anchor = anchor or seconds
        print(f"{depth:>6} {seconds:>9.3f} {seconds / megabytes:>8.3f} {rules:>6} {seconds / anchor:>17.2f}")


def findings_tree(count):
    directory = OUT / f"findings-{count}"
    file = directory / "calls.py"
    if not file.exists():
        directory.mkdir(parents=True, exist_ok=True)
        file.write_text("os.system(x)\n" * count)
    return directory


def pure_python_findings(count):
    file, name, ids, refs, sev, content = "f", "n", "r", "s", "error", "os.system(x)"
    return [
        {"file": file, "line": n + 1, "line_content": content, "name": name,
         "aggregated_rule_ids": ids, "statutory_references": refs, "severity": sev}
        for n in range(count)
    ]


def held_bytes(build):
    tracemalloc.start()
    try:
        result = build()
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return held, result


SENDER = """
import os, sys, time
time.sleep(float(sys.argv[2]))
print(time.monotonic(), flush=True)
os.kill(int(sys.argv[1]), 2)
"""


def ctrl_c_latency(engine, directory, duration, fraction):
    """Seconds from SIGINT to KeyboardInterrupt, the signal sent by another
    process (a thread of this one would wait for the interpreter lock) at
    about `fraction` of a call's duration; None when the call ended first."""
    in_call = [False]

    def on_sigint(signum, frame):
        if in_call[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_sigint)
    sender = subprocess.Popen(
        [sys.executable, "-c", SENDER, str(os.getpid()), str(duration * fraction)],
        stdout=subprocess.PIPE, text=True,
    )
    caught = None
    try:
        in_call[0] = True
        try:
            engine.scan_directory_detailed(str(directory))
        except KeyboardInterrupt:
            caught = time.monotonic()
        in_call[0] = False
        sent = float(sender.communicate()[0])
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught is None:
        return None
    return caught - sent


def bench_findings(engine, count):
    directory = findings_tree(count)
    print(f"\n== detailed scan of one file of {count:,} matching lines")
    started = time.perf_counter()
    result = engine.scan_directory_detailed(str(directory))
    duration = time.perf_counter() - started
    assert result["total_violations"] == count
    del result
    print(f"call: {duration:.3f} s")

    ours, result = held_bytes(lambda: engine.scan_directory_detailed(str(directory)))
    assert result["total_violations"] == count
    del result
    anchor, result = held_bytes(lambda: pure_python_findings(count))
    del result
    print(f"bytes per finding (tracemalloc): ours {ours / count:.1f}, "
          f"pure-Python dicts sharing their strings {anchor / count:.1f}, ratio {ours / anchor:.2f}")

    latencies = []
    for fraction in (0.1, 0.3, 0.5, 0.7, 0.9):
        latency = ctrl_c_latency(engine, directory, duration, fraction)
        shown = "call ended first" if latency is None else f"{latency * 1000:.1f} ms"
        print(f"Ctrl-C at {int(fraction * 100)} % of the call: {shown}")
        if latency is not None:
            latencies.append(latency)
    if latencies:
        worst = max(latencies)
        print(f"Ctrl-C latency: worst {worst * 1000:.1f} ms, median "
              f"{statistics.median(latencies) * 1000:.1f} ms; goal 100 ms, ratio {worst / 0.1:.2f}")


FORMATS = ("json", "sarif", "junit", "gitlab", "html", "text")
FRACTIONS = (0.1, 0.3, 0.5, 0.7, 0.9)


def scan_command(directory, fmt):
    output = OUT / f"report-{fmt}.out"
    # A new file each run: replacing a large file by rename makes ext4 (with
    # its default auto_da_alloc) start writing the new one back within the
    # rename, which a signal cannot cut short.
    output.unlink(missing_ok=True)
    return [sys.executable, "-m", "tarvex", "scan", str(directory), "--format", fmt, "--quiet",
            "--output", str(output)]


def interrupted_run(argv, delay):
    """(seconds from SIGINT to exit, exit status, standard error's lines);
    None for the seconds when the run ended before the signal."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        process.wait(timeout=delay)
    except subprocess.TimeoutExpired:
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        process.wait()
        latency = time.monotonic() - sent
    else:
        latency = None
    lines = process.stderr.read().decode("utf-8", "replace").splitlines()
    process.stderr.close()
    return latency, process.returncode, lines


def bench_command(count, formats):
    directory = findings_tree(count)
    print(f"\n== Ctrl-C during `tarvex scan --format F --output FILE`, {count:,} findings")
    print(f"{'format':>7} {'run s':>7} {'median ms':>10} {'max ms':>8} {'goal ms':>8} "
          f"{'max/goal':>9}  exit statuses, stderr lines")
    for fmt in formats:
        started = time.monotonic()
        subprocess.run(scan_command(directory, fmt), check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        duration = time.monotonic() - started
        latencies, statuses, lines = [], [], []
        for fraction in FRACTIONS:
            latency, status, said = interrupted_run(scan_command(directory, fmt),
                                                    duration * fraction)
            if latency is None:
                continue
            latencies.append(latency)
            statuses.append(status)
            lines.append(len(said))
            if status != 130 or len(said) != 1:
                print(f"        at {int(fraction * 100)} %: exit {status}, stderr: "
                      f"{said[-1] if said else '(nothing)'!r} ({len(said)} lines)")
        if not latencies:
            print(f"{fmt:>7} {duration:>7.2f}  every run ended before the signal")
            continue
        median, worst = statistics.median(latencies) * 1000, max(latencies) * 1000
        print(f"{fmt:>7} {duration:>7.2f} {median:>10.1f} {worst:>8.1f} {100:>8} "
              f"{worst / 100:>9.2f}  {sorted(set(statuses))}, {sorted(set(lines))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=int, default=8)
    parser.add_argument("--findings", type=int, default=2_000_000)
    parser.add_argument("--command-findings", type=int, default=3_000_000)
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--only", choices=["nesting", "findings", "command"])
    args = parser.parse_args()
    os.chdir(OUT.parent if OUT.parent.exists() else HERE)
    engine = TarvexEngine()
    if args.only in (None, "nesting"):
        bench_nesting(engine, args.megabytes)
    if args.only in (None, "findings"):
        bench_findings(engine, args.findings)
    if args.only in (None, "command"):
        bench_command(args.command_findings, args.formats.split(","))


if __name__ == "__main__":
    main()
