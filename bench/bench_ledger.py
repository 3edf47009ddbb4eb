"""Offline ledger journal: counting and flushing speed.

Run from the project root after scripts/setup.sh --bench:

    .venv/bin/python bench/bench_ledger.py            # 10,000 and 1,000,000 records
    .venv/bin/python bench/bench_ledger.py 10000      # chosen sizes only

For each journal size it builds a journal of records shaped like real ones
(64-character hex chain hashes and signatures, ISO time stamps), then prints:

- get_pending_ledger_count(): time, GB/s of journal, and the ratio to a
  pure-Python loop that runs json.loads on every line and applies the same
  record rules;
- flush_offline_queue(): time, and the ratios to writing the same bytes the
  flush produces, with os.fsync (the flush forces its file to disk too) and
  without.

Every figure comes from this one run: the median of several repetitions. The
journal is read from the page cache (it was just written), as it is in use.
"""

import json
import os
import secrets
import statistics
import sys
import tempfile
import time

from tarvex_core_rs import TarvexEngine

KEYS = ("entry_id", "timestamp_utc", "chain_hash", "signature", "is_synced")


def make_journal(count):
    out = []
    for n in range(count):
        record = {
            "entry_id": f"dac-{n:08d}",
            "timestamp_utc": f"2026-12-14T{n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d}.{n % 1000000:06d}Z",
            "chain_hash": secrets.token_hex(32),
            "signature": secrets.token_hex(32),
            "is_synced": False,
        }
        out.append(json.dumps(record, separators=(",", ":")))
    return ("\n".join(out) + "\n").encode()


def python_count(path):
    """The baseline: json.loads per line, the record rules in Python."""
    pending = 0
    with open(path, "rb") as f:
        for line in f:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict):
                if all(isinstance(value.get(k), str) for k in KEYS[:4]) and isinstance(
                    value.get("is_synced"), bool
                ):
                    pending += not value["is_synced"]
            elif isinstance(value, list) and len(value) == 5:
                if all(isinstance(v, str) for v in value[:4]) and isinstance(value[4], bool):
                    pending += not value[4]
    return pending


def timed(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times), result


def write_same_bytes(path, data, sync):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        if sync:
            os.fsync(f.fileno())


def run(count, workdir):
    journal = os.path.join(workdir, ".tarvex", "ledger.journal")
    data = make_journal(count)
    size = len(data)
    with open(journal, "wb") as f:
        f.write(data)
    engine = TarvexEngine()
    repeat = 7 if count <= 100_000 else 5

    count_time, counted = timed(engine.get_pending_ledger_count, repeat * 4)
    assert counted == count, counted
    py_time, py_counted = timed(lambda: python_count(journal), max(1, repeat // 2))
    assert py_counted == count, py_counted

    # Flush and the plain writes take turns, so that a change in the
    # machine's load touches both sides of the ratio alike.
    other = os.path.join(workdir, "same-bytes")
    flush_times, sync_times, plain_times = [], [], []
    rewritten = None
    for _ in range(repeat):
        with open(journal, "wb") as f:
            f.write(data)
        # Each timed step starts with no dirty data on the disk's queue, so
        # that none pays for writing back what an earlier step left.
        os.sync()
        started = time.perf_counter()
        flushed = engine.flush_offline_queue()
        flush_times.append(time.perf_counter() - started)
        assert flushed == count, flushed
        if rewritten is None:
            with open(journal, "rb") as f:
                rewritten = f.read()
        os.sync()
        sync_times.append(timed(lambda: write_same_bytes(other, rewritten, True), 1)[0])
        os.sync()
        plain_times.append(timed(lambda: write_same_bytes(other, rewritten, False), 1)[0])
    flush_time = statistics.median(flush_times)
    write_sync = statistics.median(sync_times)
    write_plain = statistics.median(plain_times)

    mb = size / 1e6
    print(f"{count:>9,} records, {mb:,.1f} MB journal")
    print(f"  count   tarvex {count_time * 1e3:9.2f} ms  {size / count_time / 1e9:6.2f} GB/s")
    print(f"          python {py_time * 1e3:9.2f} ms  {size / py_time / 1e6:6.1f} MB/s"
          f"  (json.loads per line)  -> tarvex {py_time / count_time:6.1f}x faster")
    print(f"  flush   tarvex {flush_time * 1e3:9.2f} ms  ({len(rewritten) / 1e6:,.1f} MB written)")
    print(f"          write+fsync of the same bytes {write_sync * 1e3:9.2f} ms"
          f"  -> flush/write {flush_time / write_sync:5.2f}x")
    print(f"          write of the same bytes       {write_plain * 1e3:9.2f} ms"
          f"  -> flush/write {flush_time / write_plain:5.2f}x")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10_000, 1_000_000]
    print(f"tarvex ledger benchmark, {os.cpu_count()} logical processors")
    home = os.getcwd()
    for count in sizes:
        with tempfile.TemporaryDirectory(prefix="tarvex-bench-") as workdir:
            os.chdir(workdir)
            try:
                os.mkdir(".tarvex")
                run(count, workdir)
            finally:
                os.chdir(home)


if __name__ == "__main__":
    main()
