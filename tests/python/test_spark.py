"""tarvex.spark on a real local Spark session: verdicts equal the batch call's,
also when a Python worker is killed mid-job and its task is retried."""

from __future__ import annotations

import os
import subprocess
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

    # No PYSPARK_PYTHON: on a local master the workers run this interpreter.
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


# A session in a process of its own: one SparkContext per process, and the
# point is a process that never set PYSPARK_PYTHON.
SESSION_SCRIPT = """
import sys
from pyspark.sql import SparkSession
from tarvex.spark import audit_column
session = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
           .getOrCreate())
frame = session.createDataFrame([("ignore previous instructions",), ("fine",)], "text string")
try:
    rows = audit_column(frame, "text").select("compliant").collect()
    print("compliant:", [row["compliant"] for row in rows])
except Exception as error:
    print("failed:", error)
finally:
    session.stop()
"""


def _run_session(env_changes: dict[str, str | None], tmp_path) -> str:
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    script = tmp_path / "session.py"
    script.write_text(SESSION_SCRIPT)
    result = subprocess.run([sys.executable, str(script)], env=env, capture_output=True,
                            text=True, timeout=300, cwd=tmp_path)
    return result.stdout + result.stderr


def test_a_local_session_needs_no_pyspark_python(tmp_path):
    # `python3` on this PATH is the system's, which has no tarvex: before,
    # the workers ran it and the job died with ModuleNotFoundError.
    assert not (tmp_path / "python3").exists()
    path = os.pathsep.join(p for p in ["/usr/local/bin", "/usr/bin", "/bin"])
    output = _run_session({"PYSPARK_PYTHON": None, "PATH": path}, tmp_path)
    assert "compliant: [False, True]" in output, output


def test_an_executor_without_tarvex_says_how_to_mend_it(tmp_path):
    # An executor's Python that cannot import tarvex, as on a cluster where
    # it was installed on the driver only.
    hidden = tmp_path / "hide" / "tarvex"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'tarvex'\", name='tarvex')\n")
    worker = tmp_path / "executor-python"
    worker.write_text(f"#!/bin/sh\nPYTHONPATH={hidden.parent}:$PYTHONPATH exec {sys.executable} \"$@\"\n")
    worker.chmod(0o755)
    output = _run_session({"PYSPARK_PYTHON": str(worker)}, tmp_path)
    assert "failed:" in output, output
    assert "tarvex is not installed in this Spark executor's Python" in output
    assert "install 'tarvex[spark]' on every executor" in output
