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

import os as _os
import sys as _sys


def _running_the_command() -> bool:
    """Whether this process is the ``tarvex`` command (its script, or
    ``python -m tarvex``) rather than a program importing the package."""
    if _sys.argv and _os.path.basename(_sys.argv[0]) in ("tarvex", "tarvex.exe"):
        return True
    given = list(getattr(_sys, "orig_argv", []))
    return "-m" in given and given[given.index("-m") + 1:given.index("-m") + 2] == ["tarvex"]


try:
    from tarvex_core_rs import TarvexEngine
except ImportError as _error:
    # The engine cannot load here (a processor below its floor, a broken
    # install): the command says so in one line and exits 2, the status of an
    # unusable environment; a program importing the package gets the error.
    if not _running_the_command():
        raise
    print(f"tarvex: {_error}", file=_sys.stderr)
    raise SystemExit(2) from None

from tarvex._loader import load_native as _load_native  # noqa: E402
from tarvex.errors import TarvexError  # noqa: E402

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
