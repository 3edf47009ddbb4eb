"""The hub's ingest (verification included) and its queries.

Run from the project root after scripts/setup.sh --bench (PostgreSQL from
Debian's package; the benchmark starts its own throwaway cluster, as the
tests do):

    .venv/bin/python bench/bench_hub.py                 # SQLite and PostgreSQL
    .venv/bin/python bench/bench_hub.py --query-blocks 10000000

Figures, all from one run:

1. ingest: services' trails written with batch=32 Ed25519 seals (generated
   beforehand, not timed) are taken by ``ingest.ingest`` in uploads of 4096
   lines: every block's chain hash and link checked, every seal's signature
   verified, rows written in one transaction per upload. PostgreSQL with
   ``--workers`` processes side by side (one service each at a time; the
   service's row lock orders each service's uploads), SQLite with the same
   processes (its one writer lock serialises the writes; verification still
   runs side by side). Both stores sync every commit (SQLite synchronous=FULL,
   PostgreSQL fsync on): an acknowledged upload is on disk. Printed as blocks/s, beside two anchors measured in
   the same run on one core: the engine's Ed25519 verifications per second
   and the chain-hash checks per second, and the raw insert rate of the same
   rows without any verification.
2. query: ``--query-blocks`` blocks over 100 services, 90 days and 20 rule
   IDs, inserted directly (no verification), then the count of one rule's
   decisions on one day by hour, 200 times with random rule and day: p50 and
   p99 in ms.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))


def _key(directory):
    from tarvex import cli
    from tarvex.trail import TrailKey

    os.makedirs(directory, exist_ok=True)
    with open(os.devnull, "w") as quiet:
        stdout, sys.stdout = sys.stdout, quiet
        try:
            cli.main(["keygen", "--out", directory])
        finally:
            sys.stdout = stdout
    private = os.path.join(directory, "tarvex_ed25519")
    with open(private + ".pub") as handle:
        return TrailKey.ed25519_private(private), handle.read().strip()


def _generate(args):
    """One service's trail lines (batch=32 seals) in uploads of ``chunk`` lines."""
    directory, count, chunk = args
    from hub_helpers import blocks, verdict

    key, public = _key(directory)
    rules = [f"R{i:02d}" for i in range(20)]
    verdicts = [verdict("block", [rules[i % 20]]) if i % 4 == 0 else verdict()
                for i in range(count)]
    lines = blocks(key, verdicts, batch=32)
    return public, [b"".join(lines[i:i + chunk]) for i in range(0, len(lines), chunk)]


def _ingest(args):
    """Takes one service's uploads; returns blocks stored."""
    url, service, uploads = args
    from tarvex.hub import ingest
    from tarvex.hub.storage import Store

    store = Store(url)
    verifier = ingest.engine_verifier()
    with store.transaction(write=False) as db:
        public_key = db.execute("SELECT public_key FROM services WHERE name = ?",
                                (service,)).fetchone()[0]
    stored = 0
    for body in uploads:
        # As the server does: what needs no database is checked before the
        # service's lock is taken.
        checked = ingest.Checked(body, public_key, verifier)
        with store.transaction() as db:
            row = db.lock_service(service)
            result = ingest.ingest(db, row, checked)
        assert result.problem is None, result.problem
        stored += result.stored
    store.close()
    return stored


def _anchors(uploads):
    """Per core: Ed25519 verifications/s and chain-hash checks/s."""
    import json

    from tarvex import trail as trails
    from tarvex_core_rs import TarvexEngine

    engine = TarvexEngine()
    key, public = _key(tempfile.mkdtemp())
    message = "0" * 64
    signature = key.sign(message)
    n = 3000
    start = time.perf_counter()
    for _ in range(n):
        engine.verify_ed25519(message, signature, public)
    verify_rate = n / (time.perf_counter() - start)
    from tarvex import _native

    messages = [f"{i:064x}" for i in range(n)]
    signatures = [key.sign(m) for m in messages]
    start = time.perf_counter()
    assert all(_native.verify_ed25519_many(messages, signatures, public))
    pool_rate = n / (time.perf_counter() - start)
    lines = [line for body in uploads[:2] for line in body.split(b"\n") if b'"seq"' in line]
    start = time.perf_counter()
    for line in lines:
        item = json.loads(line)
        assert trails.chain_hash(item) == item["chain"]
    hash_rate = len(lines) / (time.perf_counter() - start)
    return verify_rate, pool_rate, hash_rate


def ingest_figure(name, url, generated, workers):
    from tarvex.hub import ingest
    from tarvex.hub.storage import Store

    store = Store(url)
    for index, (public, _) in enumerate(generated):
        ingest.add_service(store, f"svc{index}", public)
    store.close()
    total = 0
    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        for stored in pool.map(_ingest, [(url, f"svc{i}", uploads)
                                         for i, (_, uploads) in enumerate(generated)]):
            total += stored
    elapsed = time.perf_counter() - start
    rate = total / elapsed
    print(f"ingest {name:10s} {total:9d} blocks in {elapsed:6.2f} s: {rate:10,.0f} blocks/s "
          f"({workers} processes)")
    return rate


def raw_insert_figure(name, url, count):
    """The same rows written without verification: the storage's own ceiling
    on one connection."""
    from tarvex.hub.storage import Store

    store = Store(url)
    rows = [("raw", i, f"{i:032x}", "2026-01-01T00:00:00.000000+00:00", "pass", 1, "LOW",
             "0" * 64, 1, "{}", "now") for i in range(1, count + 1)]
    start = time.perf_counter()
    columns = ("service", "seq", "entry_id", "time", "action", "compliant", "risk_level",
               "chain", "signed", "line", "received")
    for i in range(0, count, 4096):
        with store.transaction() as db:
            db.insert_rows("blocks", columns, rows[i:i + 4096])
    rate = count / (time.perf_counter() - start)
    store.close()
    print(f"anchor {name:10s} raw insert, one connection: {rate:10,.0f} rows/s")
    return rate


def query_figure(name, url, count):
    from tarvex.hub import queries
    from tarvex.hub.storage import Store

    store = Store(url)
    rng = random.Random(7)
    day0 = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    start = time.perf_counter()
    batch_rows, rule_rows = [], []
    seq = {}
    for i in range(count):
        service = f"q{i % 100:03d}"
        seq[service] = seq.get(service, 0) + 1
        moment = day0 + datetime.timedelta(seconds=rng.randrange(90 * 86400))
        when = moment.isoformat(timespec="microseconds")
        rule = f"R{rng.randrange(20):02d}"
        batch_rows.append((service, seq[service], "e", when, "block", 0, "HIGH", "c", 1, "{}",
                           when))
        rule_rows.append((service, seq[service], rule, when))
        if len(batch_rows) == 20000 or i == count - 1:
            with store.transaction() as db:
                db.insert_rows("blocks", ("service", "seq", "entry_id", "time", "action",
                                          "compliant", "risk_level", "chain", "signed", "line",
                                          "received"), batch_rows)
                db.insert_rows("block_rules", ("service", "seq", "rule_id", "time"), rule_rows)
            batch_rows, rule_rows = [], []
    if store.postgres:
        with store.transaction() as db:
            db.execute("ANALYZE")
    loaded = time.perf_counter() - start
    times = []
    for _ in range(200):
        day = day0 + datetime.timedelta(days=rng.randrange(90))
        where = queries.Filter(rule=f"R{rng.randrange(20):02d}",
                               since=day.isoformat(timespec="microseconds"),
                               until=(day + datetime.timedelta(days=1)).isoformat(
                                   timespec="microseconds"))
        begin = time.perf_counter()
        queries.decision_counts(store, where, "hour")
        times.append((time.perf_counter() - begin) * 1000)
    store.close()
    times.sort()
    p50, p99 = statistics.median(times), times[int(len(times) * 0.99) - 1]
    print(f"query  {name:10s} rule and day over {count:,} blocks (loaded in {loaded:.0f} s): "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--services", type=int, default=16)
    parser.add_argument("--blocks", type=int, default=16384, help="per service")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--query-blocks", type=int, default=1_000_000)
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    print("load:", os.popen("uptime").read().strip())
    base = tempfile.mkdtemp(prefix="tarvex-bench-hub-")
    with concurrent.futures.ProcessPoolExecutor(args.workers) as pool:
        generated = list(pool.map(_generate, [(os.path.join(base, f"k{i}"), args.blocks, 4096)
                                              for i in range(args.services)]))
    verify_rate, pool_rate, hash_rate = _anchors(generated[0][1])
    print(f"anchor one core: Ed25519 verify {verify_rate:,.0f}/s, chain-hash check "
          f"{hash_rate:,.0f} blocks/s; batch=32 needs one verify per 32 blocks")
    print(f"anchor verify_ed25519_many on the core's pool: {pool_rate:,.0f}/s "
          f"({pool_rate / verify_rate:.1f}x one core)")
    backends = [("sqlite", os.path.join(base, "hub.sqlite3"), os.path.join(base, "raw.sqlite3"),
                 os.path.join(base, "query.sqlite3"))]
    cluster = None
    if not args.no_postgres:
        from test_hub_integration import Postgres

        import psycopg

        cluster = Postgres(durable=True)
        with psycopg.connect(cluster.url, autocommit=True) as connection:
            for name in ("ingest", "raw", "query"):
                connection.execute(f"CREATE DATABASE {name}")
        root = cluster.url.rsplit("/", 1)[0]
        backends.append(("postgres", root + "/ingest", root + "/raw", root + "/query"))
    try:
        for name, ingest_url, raw_url, query_url in backends:
            rate = ingest_figure(name, ingest_url, generated, args.workers)
            raw = raw_insert_figure(name, raw_url, 100_000)
            print(f"ratio  {name:10s} ingest / raw insert: {rate / raw:.2f}; ingest / (one "
                  f"core's chain-hash rate): {rate / hash_rate:.2f}")
            query_figure(name, query_url, args.query_blocks)
    finally:
        if cluster is not None:
            cluster.close()
    print("load:", os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
