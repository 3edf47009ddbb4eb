"""Tarvex: a governance engine for software that drives AI agents and LLM calls.

The engine itself is the native extension ``tarvex_core_rs``; this package
holds what is built beside it (the ``tarvex`` command and the modules it is
made of), its native entry points, ``tarvex._native``, and the engine's result
types for type checkers, ``tarvex.types``. Its subpackages each hold one
concern: ``tarvex.guard`` the request-path guards, ``tarvex.scanning`` the
scan and its reports, ``tarvex.batch`` batch audits (with Spark and Dask),
``tarvex.cli`` the command. The package's own exceptions derive from
``tarvex.TarvexError``.
"""

from tarvex_core_rs import TarvexEngine

from tarvex._loader import load_native as _load_native
from tarvex.errors import TarvexError

_load_native()
# The loader has registered the module in sys.modules; binding it by import
# (rather than assigning the loader's result) lets type checkers see its stub.
from tarvex import _native  # noqa: E402

from typing import TYPE_CHECKING, Any  # noqa: E402

if TYPE_CHECKING:
    from tarvex.guard import Blocked

__all__ = ["Blocked", "TarvexEngine", "TarvexError"]


def __getattr__(name: str) -> Any:
    # tarvex.guard brings asyncio and logging with it: load it when asked
    # for, not with every `tarvex` command.
    if name == "Blocked":
        from tarvex.guard import Blocked

        return Blocked
    raise AttributeError(f"module 'tarvex' has no attribute {name!r}")
