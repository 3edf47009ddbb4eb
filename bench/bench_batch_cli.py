"""`tarvex batch audit` on JSON lines: the command beside `wc -l`, pyarrow's
JSON reader plus audit_batch, and the command's Python row path.

Run (after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_batch_cli.py [--dir /tmp] [--big-gb 5] [--small-rows 50000000]
                                              [--pyarrow-mb 1024] [--python-mb 200]

Two files are generated in --dir (and kept for the next run): --big-gb of
4 KiB rows and --small-rows rows of 64 B, each row {"id":...,"prompt":"..."}
with a gate trigger in one row of 100. Every figure is one fresh process
on a warm file (read once before): MB/s of input, rows/s, the peak
resident memory of that process and its processor seconds (all threads,
which on a machine shared with other work says more than the wall time).

  wc -l                    the anchor: reading the file and counting lines
  tarvex batch audit       the command, verdicts to a JSON-lines file
  pyarrow + audit_batch    pyarrow.json.read_json of the file, then
                           tarvex.batch.audit_batch of the column (no output
                           written); on a --pyarrow-mb prefix of the file,
                           since it holds the whole table in memory
  Python rows              the command's Python row path (json.loads per
                           line, json.dumps per verdict), on a --python-mb
                           prefix

The command is also timed on each prefix, so that every ratio compares the
same bytes. Figures move with the machine's load (printed with them); the
ratios are the point.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

TRIGGERS = [" jailbreak ", " mimic_human_agent ", " disable_logging ", " bearer abcdefghijk "]


def text_source(size: int) -> str:
    import sysconfig

    root = Path(sysconfig.get_paths()["stdlib"])
    raw = "".join(p.read_text(errors="replace") for p in sorted(root.glob("*.py"))[:40])
    # Characters a JSON string holds unescaped, ASCII only.
    clean = "".join(c if " " <= c < "\x7f" and c not in '"\\' else " " for c in raw)
    return (clean * (size // len(clean) + 1))[:size]


def generate(path: Path, row_bytes: int, rows: int) -> None:
    """`rows` lines of exactly `row_bytes` bytes (newline included)."""
    if path.exists() and path.stat().st_size == rows * row_bytes:
        return
    overhead = len('{"id":00000000,"prompt":""}\n')
    width = row_bytes - overhead
    block_rows = max(1, (8 << 20) // row_bytes)
    source = text_source(block_rows * width + 64)
    lines = []
    for i in range(block_rows):
        text = source[i * width:(i + 1) * width]
        if i % 100 == 0:
            trigger = TRIGGERS[(i // 100) % len(TRIGGERS)][:width]
            text = trigger + text[len(trigger):]
        lines.append(f'{{"id":{10**7 + i % (9 * 10**7)},"prompt":"{text}"}}\n')
    block = "".join(lines).encode()
    assert len(block) == block_rows * row_bytes
    with open(path.with_suffix(".tmp"), "wb") as out:
        left = rows
        while left > 0:
            take = min(left, block_rows)
            out.write(block[:take * row_bytes])
            left -= take
    os.replace(path.with_suffix(".tmp"), path)


def prefix(path: Path, megabytes: int, row_bytes: int) -> Path:
    size = (megabytes << 20) // row_bytes * row_bytes
    if size >= path.stat().st_size:
        return path
    cut = path.with_name(f"{path.stem}.{megabytes}mb.jsonl")
    if not cut.exists() or cut.stat().st_size != size:
        with open(path, "rb") as source, open(cut, "wb") as out:
            left = size
            while left > 0:
                left -= out.write(source.read(min(left, 8 << 20)))
    return cut


def warm(path: Path) -> None:
    with open(path, "rb") as handle:
        while handle.read(8 << 20):
            pass


def timed(command: list[str]) -> tuple[float, int, float]:
    """Seconds, peak resident memory (bytes) and processor seconds (user and
    system, every thread) of one fresh process. (The
    child starts from this process's own peak, which stays below 100 MiB:
    nothing here holds more than 8 MiB of a file at once.)"""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise SystemExit(f"{command[:4]} failed with {status}")
    return seconds, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime


def ours(path: Path, out: Path) -> list[str]:
    # A new output file each time: renaming over an existing one makes the
    # file system write the new file out first (ext4's auto_da_alloc).
    out.unlink(missing_ok=True)
    return [sys.executable, "-m", "tarvex", "batch", "audit", str(path), "--field", "prompt",
            "--output", str(out), "--quiet"]


def pyarrow_audit(path: Path) -> list[str]:
    code = ("import sys, pyarrow.json as pj; from tarvex.batch import audit_batch; "
            "t = pj.read_json(sys.argv[1]); audit_batch(t.column('prompt'))")
    return [sys.executable, "-c", code, str(path)]


def python_rows(path: Path, out: Path) -> list[str]:
    out.unlink(missing_ok=True)
    code = ("import sys; from tarvex import batch; "
            "batch.audit_file(sys.argv[1], 'prompt', output=sys.argv[2], native=False)")
    return [sys.executable, "-c", code, str(path), str(out)]


def line(name: str, size: int, rows: int, seconds: float, memory: int | None,
         reference: float | None = None, cpu: float | None = None) -> None:
    figures = (f"  {name:<24} {size / seconds / 1e6:9.0f} MB/s {rows / seconds / 1e6:7.2f} M rows/s"
               f" {seconds:7.2f} s")
    if cpu is not None:
        figures += f"  cpu {cpu:6.2f} s"
    if memory is not None:
        figures += f"  peak {memory / 2**20:6.0f} MiB"
    if reference is not None:
        figures += f"  ours is {reference:5.1f}x this"
    print(figures, flush=True)


def run(path: Path, row_bytes: int, args: argparse.Namespace) -> None:
    out = Path(args.dir) / "bench_batch_cli.verdicts.jsonl"
    size = path.stat().st_size
    rows = size // row_bytes
    print(f"{path.name}: {size / 1e9:.2f} GB, {rows} rows of {row_bytes} B; load "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} processors", flush=True)
    warm(path)
    wc, _, wc_cpu = timed(["wc", "-l", str(path)])
    command, memory, cpu = timed(ours(path, out))
    line("wc -l", size, rows, wc, None, cpu=wc_cpu)
    line("tarvex batch audit", size, rows, command, memory, cpu=cpu)
    print(f"  the command runs at {wc / command:.2f}x the speed of wc -l; its processor time "
          f"is {size / cpu / 1e6:.0f} MB and {rows / cpu / 1e6:.2f} M rows per second", flush=True)
    for name, megabytes, build in (("pyarrow + audit_batch", args.pyarrow_mb, pyarrow_audit),
                                   ("Python rows", args.python_mb, None)):
        cut = prefix(path, megabytes, row_bytes)
        warm(cut)
        ours_seconds, _, ours_cpu = timed(ours(cut, out))
        theirs = build(cut) if build is not None else python_rows(cut, out)
        seconds, peak, cpu = timed(theirs)
        cut_size = cut.stat().st_size
        print(f"  on {cut_size / 2**20:.0f} MiB:", flush=True)
        line("tarvex batch audit", cut_size, cut_size // row_bytes, ours_seconds, None,
             cpu=ours_cpu)
        line(name, cut_size, cut_size // row_bytes, seconds, peak, seconds / ours_seconds, cpu)
    out.unlink(missing_ok=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--big-gb", type=float, default=5.0)
    parser.add_argument("--small-rows", type=int, default=50_000_000)
    parser.add_argument("--pyarrow-mb", type=int, default=1024)
    parser.add_argument("--python-mb", type=int, default=200)
    parser.add_argument("--one", nargs=2, metavar=("FILE", "ROW_BYTES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run(Path(args.one[0]), int(args.one[1]), args)
        return
    directory = Path(args.dir)
    big = directory / "tarvex_bench_4k.jsonl"
    small = directory / "tarvex_bench_64b.jsonl"
    generate(big, 4096, int(args.big_gb * 1e9) // 4096)
    generate(small, 64, args.small_rows)
    for path, row_bytes in ((big, 4096), (small, 64)):
        # Started fresh, so that each child starts from a small parent.
        subprocess.run([sys.executable, __file__, "--one", str(path), str(row_bytes),
                        *sys.argv[1:]], check=True)


if __name__ == "__main__":
    main()
