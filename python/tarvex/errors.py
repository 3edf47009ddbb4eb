"""The base class of the package's own exceptions.

Every exception the ``tarvex`` package raises of its own derives from
:class:`TarvexError`, so that a program can catch them all in one clause::

    try:
        rules = RuleSet("governance/")
        rules.audit(payload)
    except tarvex.TarvexError as error:
        ...

Each keeps the built-in base it had before (``RuleSetError`` is still a
``ValueError``, for instance), so clauses written for those still catch it.
Not included: the engine's and ``tarvex._native``'s exceptions (the built-in
ones each method documents), warnings (``RuleCacheWarning`` is a
``UserWarning``), and the signals the ASGI middleware raises and catches
within itself.
"""

from __future__ import annotations

__all__ = ["TarvexError"]


class TarvexError(Exception):
    """An error of the ``tarvex`` package (not of the engine's methods)."""
