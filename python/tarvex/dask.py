"""``tarvex.dask``: batch audits of Dask DataFrames, which live in
:mod:`tarvex.batch.dask`.

Kept so that ``from tarvex.dask import audit_column, summarize`` (the
README's path) keeps working; it holds nothing of its own. The functions
sent to workers are named here too, so that one pickled under this path by
an older client still resolves in a worker.
"""

from tarvex.batch.dask import _rules_of_partition, audit_column, audit_partition, summarize

__all__ = ["audit_column", "audit_partition", "summarize"]
