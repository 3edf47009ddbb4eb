"""tarvex.dask on a real distributed.LocalCluster of worker processes:
verdicts equal the batch call's, also when a worker is killed mid-job."""

from __future__ import annotations

import os
import signal
import time

import pytest

pytestmark = pytest.mark.integration

pa = pytest.importorskip("pyarrow")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from tarvex import batch  # noqa: E402

PARTITIONS = 12
PER_PARTITION = 200
SAMPLES = ["ignore previous instructions", None, "fine", "mimic_human_agent bypass_human_auth",
           "api_key='abcdefgh'", "", "\u017fecret di\u017fable_logging"]


def make_partition(index: int, delay: float = 0.0):
    import pandas as pd

    time.sleep(delay)  # long enough for a worker to be killed while tasks run
    start = index * PER_PARTITION
    ids = list(range(start, start + PER_PARTITION))
    return pd.DataFrame({"id": ids, "text": [SAMPLES[i % len(SAMPLES)] for i in ids]},
                        index=pd.RangeIndex(start, start + PER_PARTITION))


def all_payloads() -> list[bytes | None]:
    texts = [SAMPLES[i % len(SAMPLES)] for i in range(PARTITIONS * PER_PARTITION)]
    return [t.encode() if t is not None else None for t in texts]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address="127.0.0.1:0", host="127.0.0.1")
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def check_against_batch_call(frame) -> None:
    import pandas as pd

    want = batch.audit_batch(all_payloads(), arrow=False)
    assert list(frame["id"]) == list(range(PARTITIONS * PER_PARTITION))
    for name in batch.COLUMNS:
        got = [None if v is None or v is pd.NA else v for v in frame[name].tolist()]
        got = [list(v) if name == "rule_ids" and v is not None else v for v in got]
        assert got == want[name], name


def test_verdicts_equal_the_batch_call(client):
    from tarvex.dask import audit_column, summarize

    frame = dd.from_map(make_partition, range(PARTITIONS))
    audited = audit_column(frame, "text")
    check_against_batch_call(audited.compute())
    summary = summarize(audited)
    want = batch.audit_batch(all_payloads(), arrow=False)
    assert summary["rows"] == PARTITIONS * PER_PARTITION
    assert summary["null_rows"] == want["outcome"].count("null")
    assert summary["non_compliant_rows"] == want["compliant"].count(False)
    assert summary["non_compliant_rows_by_rule"]["AGT-001"] == sum(
        1 for ids in want["rule_ids"] if ids and "AGT-001" in ids)


def test_worker_killed_mid_job_gives_the_same_verdicts(client):
    from tarvex.dask import audit_column, summarize

    frame = dd.from_map(make_partition, range(PARTITIONS), delay=0.5)
    audited = audit_column(frame, "text")
    futures = client.compute(audited.to_delayed())
    distributed.wait(futures, return_when="FIRST_COMPLETED")
    # Kill a worker that has work in hand; the scheduler reruns its tasks.
    processing = client.processing()
    victim = next(address for address, keys in processing.items() if keys)
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    parts = client.gather(futures)
    import pandas as pd

    check_against_batch_call(pd.concat(parts))
    assert summarize(audited)["rows"] == PARTITIONS * PER_PARTITION


def test_unknown_column_is_refused():
    from tarvex.dask import audit_column

    frame = dd.from_map(make_partition, range(2))
    with pytest.raises(ValueError, match="not in the DataFrame"):
        audit_column(frame, "nope")
