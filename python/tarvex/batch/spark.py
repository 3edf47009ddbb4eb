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
process, on first use; nothing is pickled but the column's name. The code is
the same on a laptop and on a cluster: only the session differs (see the
README).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator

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
    return df.mapInArrow(_AuditBatches(index, threads), schema)


class _AuditBatches:
    """The mapInArrow function: picklable, and small (an index and a count)."""

    def __init__(self, index: int, threads: int | None) -> None:
        self.index = index
        self.threads = threads

    def __call__(self, batches: Iterator[Any]) -> Iterator[Any]:
        import pyarrow as pa

        from tarvex.batch import audit_record_batch

        target: Any = None
        for batch in batches:
            verdicts = audit_record_batch(batch.column(self.index), threads=self.threads)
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
