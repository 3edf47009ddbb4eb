"""Batch audits of Dask DataFrames: ``pip install 'tarvex[dask]'``.

    from tarvex.dask import audit_column, summarize

    verdicts = audit_column(dd.read_parquet("logs/"), "prompt")
    verdicts.to_parquet("verdicts/")
    print(summarize(verdicts))

:func:`audit_column` appends the verdict columns of :mod:`tarvex.batch` to
every row through ``map_partitions``: each partition's column goes to one
native batch call in the worker, as Arrow, with no per-row Python. The
pattern set is built once per worker process, on first use. The same code
runs on a ``LocalCluster`` and on an existing cluster: only the client
differs (see the README).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from tarvex.batch import COLUMNS

try:
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tarvex.dask needs dask: pip install 'tarvex[dask]'",
                      name=error.name) from error

if TYPE_CHECKING:
    pass


def _verdict_frame(verdicts: pa.RecordBatch, index: Any) -> pd.DataFrame:
    frame = verdicts.to_pandas(types_mapper=pd.ArrowDtype)
    frame.index = index
    return frame


def _empty_verdicts() -> pd.DataFrame:
    from tarvex.batch import verdict_schema

    return verdict_schema(pa).empty_table().to_pandas(types_mapper=pd.ArrowDtype)


def audit_partition(partition: pd.DataFrame, column: str, threads: int | None) -> pd.DataFrame:
    """One partition with its verdict columns appended (runs in the worker)."""
    from tarvex.batch import audit_record_batch

    payloads = pa.array(partition[column], from_pandas=True)
    if pa.types.is_null(payloads.type):  # an all-null partition of an object column
        payloads = payloads.cast(pa.binary())
    verdicts = audit_record_batch(payloads, threads=threads)
    return pd.concat([partition, _verdict_frame(verdicts, partition.index)], axis=1)


def audit_column(df: dd.DataFrame, column: str, *, threads: int | None = 1) -> dd.DataFrame:
    """`df` with the verdict of each row's `column` (str or bytes) appended.

    `threads` caps the threads of each partition's batch call: 1 by default,
    since Dask already runs one partition per worker thread; None uses every
    core of the worker's machine.
    """
    if column not in df.columns:
        raise ValueError(f"column {column!r} is not in the DataFrame")
    clashes = sorted(set(COLUMNS) & set(df.columns))
    if clashes:
        raise ValueError(f"the DataFrame already has verdict column(s) {clashes}: rename them")
    meta = pd.concat([df._meta, _empty_verdicts().set_index(df._meta.index)], axis=1)
    return df.map_partitions(audit_partition, column, threads, meta=meta)


def summarize(verdicts: dd.DataFrame) -> dict[str, Any]:
    """Rows, outcomes and non-compliant rows by rule ID of an audited DataFrame,
    computed from the verdicts themselves (a retried task is never counted twice)."""
    import dask

    outcome = verdicts["outcome"]
    compliant = verdicts["compliant"]
    non_compliant = verdicts[compliant.fillna(True) == False]["rule_ids"]  # noqa: E712
    rows, ok_compliant, bad, nulls, errors, rules = dask.compute(
        outcome.size, (compliant.fillna(False) == True).sum(),  # noqa: E712
        (compliant.fillna(True) == False).sum(),  # noqa: E712
        (outcome == "null").sum(), (outcome == "error").sum(),
        non_compliant.map_partitions(_rules_of_partition, meta=("rule_id", "object"))
        .value_counts())
    return {
        "rows": int(rows),
        "compliant_rows": int(ok_compliant),
        "non_compliant_rows": int(bad),
        "null_rows": int(nulls),
        "error_rows": int(errors),
        "non_compliant_rows_by_rule": {str(k): int(v) for k, v in sorted(rules.items())},
    }


def _rules_of_partition(rule_ids: pd.Series) -> pd.Series:
    distinct = [rule for ids in rule_ids for rule in sorted(set(ids))]
    return pd.Series(distinct, dtype="object", name="rule_id")
