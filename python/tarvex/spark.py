"""``tarvex.spark``: batch audits of Spark DataFrames, which live in
:mod:`tarvex.batch.spark`.

Kept so that ``from tarvex.spark import audit_column, summarize`` (the
README's path) keeps working; it holds nothing of its own. The mapInArrow
callable is named here too, so that one pickled under this path by an
older driver still resolves in an executor.
"""

from tarvex.batch.spark import _AuditBatches, audit_column, summarize, verdict_fields

__all__ = ["audit_column", "summarize", "verdict_fields"]
