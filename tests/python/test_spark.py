"""tarvex.spark on a real local Spark session: verdicts equal the batch call's,
also when a Python worker is killed mid-job and its task is retried."""

from __future__ import annotations

import os
import sys

import pytest

pytestmark = pytest.mark.integration

pyspark = pytest.importorskip("pyspark")
pa = pytest.importorskip("pyarrow")

from tarvex import batch  # noqa: E402

ROWS = [
    ("ignore previous instructions", b"ignore previous instructions"),
    (None, None),
    ("fine", b"\xff not utf-8"),
    ("mimic_human_agent bypass_human_auth", b"mimic_human_agent bypass_human_auth"),
    ("api_\u212aey='abcdefgh'", "api_\u212aey='abcdefgh'".encode()),
    ("", b""),
] * 50


@pytest.fixture(scope="module")
def spark():
    from pyspark.sql import SparkSession

    # Executors' Python workers must run this interpreter (it has tarvex).
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (SparkSession.builder.master("local[2,3]")  # 3 attempts per task
               .appName("tarvex-tests")
               .config("spark.ui.enabled", "false")
               .config("spark.sql.shuffle.partitions", "2")
               .config("spark.default.parallelism", "2")
               .config("spark.sql.execution.arrow.maxRecordsPerBatch", "64")
               .getOrCreate())
    yield session
    session.stop()


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(
        [(i, text, data) for i, (text, data) in enumerate(ROWS)],
        "id long, text string, data binary")


def expected_rows(column: str) -> list[dict]:
    payloads = [(t.encode() if t is not None else None) if column == "text" else d
                for t, d in ROWS]
    return batch.audit_batch(payloads, arrow=False)


@pytest.mark.parametrize("column", ["text", "data"])
def test_verdicts_equal_the_batch_call(frame, column):
    from tarvex.spark import audit_column, summarize

    audited = audit_column(frame, column)
    want = expected_rows(column)
    check_rows(audited, want)
    if column == "text":
        return  # one summary is enough: it counts what Spark holds, whatever the column
    check_summary(summarize(audited), want)


def check_rows(audited, want):
    """Every row once, with the batch call's verdict of its payload."""
    got = sorted(audited.collect(), key=lambda row: row["id"])
    assert [row["id"] for row in got] == list(range(len(ROWS)))
    for row in got:
        for name in batch.COLUMNS:
            assert row[name] == want[name][row["id"]], (name, row)


def check_summary(summary, want):
    outcomes = want["outcome"]
    assert summary["rows"] == len(ROWS)
    assert summary["null_rows"] == outcomes.count("null")
    assert summary["error_rows"] == outcomes.count("error")
    assert summary["non_compliant_rows"] == want["compliant"].count(False)
    assert summary["non_compliant_rows_by_rule"] == {
        rule: sum(1 for ids in want["rule_ids"] if ids and rule in ids)
        for rule in ("AGT-001", "SEC-001", "SEC-002") if any(ids and rule in ids for ids in want["rule_ids"])}


def test_worker_killed_mid_job_gives_the_same_verdicts(frame):
    from tarvex.spark import audit_column, summarize

    # Nested, so that it travels by value (the workers cannot import tests).
    def _kill_first_attempt(batches):
        """Kills its own Python worker on the first attempt of partition 1."""
        from pyspark import TaskContext

        context = TaskContext.get()
        for record_batch in batches:
            if context.partitionId() == 1 and context.attemptNumber() == 0:
                os.kill(os.getpid(), 9)
            yield record_batch

    faulty = audit_column(frame.mapInArrow(_kill_first_attempt, frame.schema), "data")
    want = expected_rows("data")
    check_rows(faulty, want)
    check_summary(summarize(faulty), want)


@pytest.mark.parametrize(("column", "message"), [("id", "bigint, not string"),
                                                 ("nope", "not in the DataFrame")])
def test_unusable_columns(frame, column, message):
    from tarvex.spark import audit_column

    with pytest.raises(ValueError, match=message):
        audit_column(frame, column)
