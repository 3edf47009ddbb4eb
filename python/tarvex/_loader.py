"""Loads the package's native module, ``tarvex._native``.

It lives in the same shared library as the engine (``tarvex_core_rs``), so
that both share one process-wide pattern set and one set of pools, and it is
loaded from that file under its own name.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType

import tarvex_core_rs

NATIVE_NAME = "tarvex._native"


def load_native() -> ModuleType:
    module = sys.modules.get(NATIVE_NAME)
    if module is not None:
        return module
    path = tarvex_core_rs.__file__
    if path is None:  # pragma: no cover - an extension always has a file
        raise ImportError("cannot locate tarvex_core_rs's shared library", name=NATIVE_NAME)
    loader = importlib.machinery.ExtensionFileLoader(NATIVE_NAME, path)
    spec = importlib.util.spec_from_file_location(NATIVE_NAME, path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[NATIVE_NAME] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[NATIVE_NAME]
        raise
    return module
