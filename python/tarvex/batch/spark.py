"""Batch audits of Spark DataFrames: ``pip install 'tarvex[spark]'``.

    from tarvex.spark import audit_column, summarize

    verdicts = audit_column(spark.read.parquet("logs/"), "prompt")
    verdicts.write.parquet("verdicts/")
    print(summarize(verdicts))

:func:`audit_column` appends the verdict columns of :mod:`tarvex.batch`
(``outcome``, ``compliant``, ``gate_mask``, ``risk_score``, ``risk_level``,
``rule_ids``, ``error``) to every row, through ``mapInArrow``: each Arrow
batch of the column goes to one native batch call in the executor's Python
worker, with no per-row Python. The pattern set is built once per executor
process, on first use; nothing is pickled but the column's position. The code is
the same on a laptop and on a cluster: only the session differs (see the
README). On a local master the Python workers run this very interpreter
(unless ``PYSPARK_PYTHON`` or ``spark.pyspark.python`` names another), so a
local session needs no set-up; on a cluster, an executor whose Python lacks
tarvex fails with an error that says so.
"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING, Any, Callable, Iterator

from tarvex.batch import COLUMNS

try:
    from pyspark.sql import functions as F
    from pyspark.sql import types as T
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.spark needs pyspark: pip install 'tarvex[spark]'",
                      name=error.name) from error

if TYPE_CHECKING:
    from pyspark.sql import DataFrame


def verdict_fields() -> list[T.StructField]:
    """The verdict columns as Spark fields (the gate mask as a byte: Spark has no uint8)."""
    return [
        T.StructField("outcome", T.StringType(), nullable=False),
        T.StructField("compliant", T.BooleanType()),
        T.StructField("gate_mask", T.ByteType()),
        T.StructField("risk_score", T.DoubleType()),
        T.StructField("risk_level", T.StringType()),
        T.StructField("rule_ids", T.ArrayType(T.StringType(), containsNull=False)),
        T.StructField("error", T.StringType()),
    ]


def audit_column(df: "DataFrame", column: str, *, threads: int | None = None) -> "DataFrame":
    """`df` with the verdict of each row's `column` (string or binary) appended.

    `threads` caps the threads of each batch call (default: every core of the
    executor; give 1 when each executor core runs its own task).
    """
    if column not in df.columns:
        raise ValueError(f"column {column!r} is not in the DataFrame")
    kind = df.schema[column].dataType
    if not isinstance(kind, (T.StringType, T.BinaryType)):
        raise ValueError(f"column {column!r} is of type {kind.simpleString()}, not string or binary")
    clashes = sorted(set(COLUMNS) & set(df.columns))
    if clashes:
        raise ValueError(f"the DataFrame already has verdict column(s) {clashes}: rename them")
    schema = T.StructType(list(df.schema.fields) + verdict_fields())
    index = df.columns.index(column)
    _local_workers_run_this_interpreter(df)
    return df.mapInArrow(_batches_function(index, threads), schema)


def _local_workers_run_this_interpreter(df: "DataFrame") -> None:
    """On a local master, Spark starts its Python workers with PYSPARK_PYTHON,
    else whatever `python3` is on PATH, which seldom is the interpreter (or
    virtual environment) that has tarvex: the job would fail deep in a worker
    with ModuleNotFoundError. The workers of a local master are this
    machine's, so they run this interpreter unless the user named one."""
    context = getattr(df.sparkSession, "sparkContext", None)  # none under Spark Connect
    if context is None or not str(context.master).startswith("local"):
        return
    if os.environ.get("PYSPARK_PYTHON") or context.getConf().get("spark.pyspark.python"):
        return
    context.pythonExec = sys.executable


def _batches_function(index: int, threads: int | None) -> Callable[[Iterator[Any]], Iterator[Any]]:
    """The mapInArrow function. A nested function is pickled by value, so an
    executor unpickles it without importing tarvex, and can say so plainly
    when its Python does not have tarvex (a cluster's executors need it
    installed too) instead of failing to unpickle."""

    def audit_batches(batches: Iterator[Any]) -> Iterator[Any]:
        try:
            from tarvex.batch.spark import _audit_batches
        except ImportError as error:
            import sys as executor_sys

            raise ImportError(
                f"tarvex is not installed in this Spark executor's Python "
                f"({executor_sys.executable}): install 'tarvex[spark]' on every executor, or "
                f"set PYSPARK_PYTHON to an interpreter that has it") from error
        return _audit_batches(batches, index, threads)

    return audit_batches


class _AuditBatches:
    """The mapInArrow callable of earlier releases, pickled by reference: kept so
    that a job submitted by an older driver still runs in a newer executor."""

    def __init__(self, index: int, threads: int | None) -> None:
        self.index = index
        self.threads = threads

    def __call__(self, batches: Iterator[Any]) -> Iterator[Any]:
        return _audit_batches(batches, self.index, self.threads)


def _audit_batches(batches: Iterator[Any], index: int, threads: int | None) -> Iterator[Any]:
    """Each Arrow batch's column audited in one native call, its verdicts appended."""
    import pyarrow as pa

    from tarvex.batch import audit_record_batch

    target: Any = None
    for batch in batches:
        verdicts = audit_record_batch(batch.column(index), threads=threads)
        if target is None:
            target = pa.schema([pa.field(name, verdicts.schema.field(name).type)
                                for name in COLUMNS])
            target = target.set(2, pa.field("gate_mask", pa.int8()))
            for i, name in enumerate(COLUMNS):
                type_ = target.field(name).type
                if type_ == pa.large_string():
                    target = target.set(i, pa.field(name, pa.string()))
                elif pa.types.is_large_list(type_):
                    target = target.set(i, pa.field(name, pa.list_(pa.string())))
        columns = [verdicts.column(i).cast(target.field(i).type) for i in range(len(COLUMNS))]
        yield pa.RecordBatch.from_arrays(batch.columns + columns,
                                         names=batch.schema.names + list(COLUMNS))


def summarize(verdicts: "DataFrame") -> dict[str, Any]:
    """Rows, outcomes and non-compliant rows by rule ID of an audited DataFrame,
    computed by Spark from the verdicts themselves (a retried task is never
    counted twice)."""
    totals = verdicts.agg(
        F.count(F.lit(1)).alias("rows"),
        F.sum(F.when(F.col("compliant"), 1).otherwise(0)).alias("compliant_rows"),
        F.sum(F.when(~F.col("compliant"), 1).otherwise(0)).alias("non_compliant_rows"),
        F.sum(F.when(F.col("outcome") == "null", 1).otherwise(0)).alias("null_rows"),
        F.sum(F.when(F.col("outcome") == "error", 1).otherwise(0)).alias("error_rows"),
    ).first()
    assert totals is not None
    by_rule = (verdicts.where(~F.col("compliant"))
               .select(F.explode(F.array_distinct("rule_ids")).alias("rule_id"))
               .groupBy("rule_id").count().collect())
    result = {key: int(totals[key] or 0) for key in totals.asDict()}
    result["non_compliant_rows_by_rule"] = {row["rule_id"]: int(row["count"])
                                            for row in sorted(by_rule)}
    return result
