"""Batch audit throughput: the native batch call, Spark and Dask.

Run (after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_batch.py core            # batch call, 1 and 8 threads
    .venv/bin/python bench/bench_batch.py spark [--rows N]  # local[8] vs rlike columns
    .venv/bin/python bench/bench_batch.py dask [--rows N]   # 8 single-threaded workers

core: Arrow in, Arrow out (a pyarrow binary array in, a pyarrow Table of
verdicts out), at 64 B and 4 KiB per payload, from a warm cache; the anchor
is a Python loop over TarvexEngine.audit_payload on the same payloads. The
floor is bench/matcher_floor.cpp (built on first use with g++ and Debian's
Vectorscan): the five gate patterns as one Vectorscan database, through the
library's public API, one scan per payload, on 1 and 8 threads, nothing else.
spark: a Parquet file of --rows rows (default 10 million) is generated first;
the tarvex.spark job and the same five gate patterns written as Spark `rlike`
columns each count the compliant rows (the counts must agree).
dask: the same rows, persisted in the workers' memory, audited through
tarvex.dask and counted, beside one batch call over the same rows in this
process and the same Dask job with no audit in it (Dask's own share).

Payloads are the interpreter's standard-library sources made ASCII, cut into
rows, with a gate trigger in one row of 100. Figures come from one run and
move with the machine's load; the ratios are the point.
"""

from __future__ import annotations

import argparse
import os
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from tarvex import _native, batch

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"
TRIGGERS = [b" jailbreak ", b" mimic_human_agent ", b" disable_logging ", b" bearer abcdefghijk "]


def corpus_bytes(size: int) -> bytes:
    root = Path(sysconfig.get_paths()["stdlib"])
    text = b"".join(p.read_bytes() for p in sorted(root.glob("*.py")))
    text = bytes(b if b < 0x80 else 0x20 for b in text)  # ASCII: every cut is valid UTF-8
    return (text * (size // len(text) + 1))[:size]


def payload_array(rows: int, size: int) -> pa.Array:
    """`rows` payloads of `size` bytes each, one in 100 with a gate trigger."""
    data = bytearray(corpus_bytes(rows * size))
    for row in range(0, rows, 100):
        trigger = TRIGGERS[(row // 100) % len(TRIGGERS)][:size]
        data[row * size: row * size + len(trigger)] = trigger
    offsets = pa.array(range(0, (rows + 1) * size, size), pa.int64())
    return pa.Array.from_buffers(pa.large_binary(), rows,
                                 [None, offsets.buffers()[1], pa.py_buffer(bytes(data))])


def matcher_floor(payloads: pa.Array, size: int, threads: int) -> float:
    """Seconds for Vectorscan alone to scan every payload once (best of 5)."""
    import subprocess

    from builtin_patterns import PATTERNS

    source, binary = HERE / "matcher_floor.cpp", OUT / "matcher_floor"
    OUT.mkdir(exist_ok=True)
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["g++", "-O2", "-std=c++20", str(source), "-lhs", "-pthread", "-o",
                        str(binary)], check=True)
    with tempfile.TemporaryDirectory() as work:
        patterns, data = Path(work) / "patterns", Path(work) / "payloads"
        patterns.write_text("".join(p.replace('\\"', '"') + "\n" for p in PATTERNS[:5]))
        data.write_bytes(payloads.buffers()[2].to_pybytes())
        done = subprocess.run([str(binary), str(patterns), str(data), str(size), str(threads)],
                              check=True, capture_output=True, text=True)
    return float(done.stdout)


def best_seconds(func, repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def core(_: argparse.Namespace) -> None:
    from tarvex_core_rs import TarvexEngine

    os.chdir(tempfile.mkdtemp())  # the engine's working directory goes there
    engine = TarvexEngine()
    cores = os.cpu_count() or 1
    print(f"batch call, Arrow in and Arrow out ({cores} logical processors; one run)")
    for size, rows in ((64, 4_000_000), (4096, 120_000)):
        payloads = payload_array(rows, size)
        batch.audit_batch(payloads.slice(0, 1000))  # warm: pattern set, pool, pages
        sample = payloads.slice(0, min(rows, 200_000)).to_pylist()
        loop = best_seconds(lambda: [engine.audit_payload(p) for p in sample], repeats=1)
        anchor = len(sample) / loop
        print(f"\n{size} B payloads, {rows} rows")
        print(f"  anchor: Python loop over audit_payload   {anchor / 1e6:8.2f} M payloads/s"
              f"  {anchor * size / 1e9:7.2f} GB/s")
        floors = {t: rows / matcher_floor(payloads, size, t) for t in (1, 8)}
        for threads, rate in floors.items():
            print(f"  floor: Vectorscan alone, threads={threads}  {rate / 1e6:8.2f} M payloads/s"
                  f"  {rate * size / 1e9:7.2f} GB/s")
        single = None
        for threads in (1, 8):
            seconds = best_seconds(lambda: batch.audit_batch(payloads, threads=threads))
            rate = rows / seconds
            single = single or rate
            print(f"  audit_batch threads={threads}               {rate / 1e6:8.2f} M payloads/s"
                  f"  {rate * size / 1e9:7.2f} GB/s  {rate / anchor:6.1f}x the loop"
                  f"  {rate / single:5.2f}x one thread  {rate / floors[threads]:5.2f}x the floor")


def make_parquet(rows: int, path: Path) -> None:
    """`rows` rows of 48 to 464 bytes in Parquet, written in slices."""
    writer = None
    step = 500_000
    for start in range(0, rows, step):
        count = min(step, rows - start)
        sizes = [48 + ((start + i) * 37) % 417 for i in range(count)]
        text = corpus_bytes(sum(sizes) + 16)
        cut, values = 0, []
        for i, size in enumerate(sizes):
            value = text[cut: cut + size]
            if (start + i) % 100 == 0:
                value = TRIGGERS[((start + i) // 100) % len(TRIGGERS)] + value
            values.append(value.decode())
            cut += size
        table = pa.table({"id": pa.array(range(start, start + count), pa.int64()),
                          "text": pa.array(values, pa.string())})
        if writer is None:
            writer = pq.ParquetWriter(path, table.schema)
        writer.write_table(table)
    assert writer is not None
    writer.close()


def java_pattern(pattern: str) -> str:
    """A gate pattern for Java's regex: (?U) for Unicode \\s and case folding."""
    assert pattern.startswith("(?i)")
    return "(?iU)" + pattern[len("(?i)"):]


def spark(args: argparse.Namespace) -> None:
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from tarvex.spark import audit_column

    os.environ["PYSPARK_PYTHON"] = sys.executable
    work = Path(tempfile.mkdtemp())
    source = work / "payloads.parquet"
    start = time.perf_counter()
    make_parquet(args.rows, source)
    print(f"generated {args.rows} rows in {time.perf_counter() - start:.0f} s "
          f"({source.stat().st_size / 1e6:.0f} MB Parquet)")
    session = (SparkSession.builder.master("local[8]").appName("tarvex-bench")
               .config("spark.ui.enabled", "false").config("spark.driver.memory", "6g")
               .getOrCreate())
    df = session.read.parquet(str(source))
    df.count()  # warm the reader and the JVM

    def ours() -> int:
        return audit_column(df.select("text"), "text", threads=1).where("compliant").count()

    gates = [java_pattern(p[3]) for p in _native.BUILTIN_PATTERNS[:5]]

    def rlike() -> int:
        hit = F.lit(False)
        for gate in gates:
            hit = hit | F.col("text").rlike(gate)
        return df.where(~hit).count()

    ours_count = ours()  # warm the Python workers
    results = {}
    for name, job in (("tarvex.spark", ours), ("rlike columns", rlike)):
        start = time.perf_counter()
        count = job()
        results[name] = (time.perf_counter() - start, count)
    session.stop()
    print(f"Spark local[8], {args.rows} rows")
    for name, (seconds, count) in results.items():
        print(f"  {name:14s} {seconds:8.1f} s  {args.rows / seconds / 1e6:6.2f} M rows/s  "
              f"compliant rows {count}")
    ratio = results["rlike columns"][0] / results["tarvex.spark"][0]
    print(f"  tarvex.spark is {ratio:.1f}x the rlike job; counts "
          f"{'agree' if results['rlike columns'][1] == results['tarvex.spark'][1] == ours_count else 'DIFFER'}")


def dask(args: argparse.Namespace) -> None:
    import dask.dataframe as dd
    import distributed
    import pandas as pd

    from tarvex.dask import audit_column

    rows = args.rows
    payloads = payload_array(rows, 128)
    texts = pa.array(payloads.to_pylist(), pa.string())
    frame = pd.DataFrame({"text": pd.Series(texts.to_pandas(types_mapper=pd.ArrowDtype))})
    one_call = best_seconds(lambda: batch.audit_batch(texts))
    with distributed.LocalCluster(n_workers=8, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        ddf = client.persist(dd.from_pandas(frame, npartitions=16))
        distributed.wait(ddf)

        def job() -> int:
            audited = audit_column(ddf, "text")
            return int(audited["compliant"].sum().compute())

        def floor() -> int:
            # Dask's own share: the same shape of job with no audit in it.
            marked = ddf.map_partitions(lambda part: part.assign(one=1),
                                        meta={"text": frame["text"].dtype, "one": "int64"})
            return int(marked["one"].sum().compute())

        job()  # warm every worker's pattern set
        floor()
        seconds = best_seconds(job)
        floor_seconds = best_seconds(floor)
    print(f"Dask LocalCluster, 8 single-threaded workers, {rows} rows of 128 B in memory")
    print(f"  one batch call, 8 threads, in process   {one_call:7.3f} s")
    print(f"  tarvex.dask, end to end                {seconds:7.3f} s  "
          f"({seconds / one_call:.2f}x the batch call)")
    print(f"  the same job without the audit         {floor_seconds:7.3f} s  "
          f"({floor_seconds / one_call:.2f}x the batch call: Dask's own share)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("core").set_defaults(run=core)
    spark_parser = commands.add_parser("spark")
    spark_parser.add_argument("--rows", type=int, default=10_000_000)
    spark_parser.set_defaults(run=spark)
    dask_parser = commands.add_parser("dask")
    dask_parser.add_argument("--rows", type=int, default=4_000_000)
    dask_parser.set_defaults(run=dask)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
