"""Tarvex: a governance engine for software that drives AI agents and LLM calls.

The engine itself is the native extension ``tarvex_core_rs``; this package
holds the ``tarvex`` command built on it.
"""

from tarvex_core_rs import TarvexEngine

__all__ = ["TarvexEngine"]
