"""Tarvex: a governance engine for software that drives AI agents and LLM calls.

The engine itself is the native extension ``tarvex_core_rs``; this package
holds what is built beside it (the ``tarvex`` command and the modules it is
made of) and its native entry points, ``tarvex._native``.
"""

from tarvex_core_rs import TarvexEngine

from tarvex._loader import load_native as _load_native

_native = _load_native()

from tarvex.guard import Blocked  # noqa: E402  (needs _native loaded)

__all__ = ["Blocked", "TarvexEngine"]
