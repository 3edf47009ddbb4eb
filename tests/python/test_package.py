"""The package's import paths and its one exception base.

The modules moved into subpackages by concern (tarvex.guard, tarvex.scanning,
tarvex.batch, tarvex.cli); the paths the README shows still import, and the
short names kept for moved modules hand out the very same objects.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pickle
import pkgutil
import re

import pytest

import tarvex
from conftest import REPO
from tarvex.errors import TarvexError

README = (REPO / "README.md").read_text()

# Third-party modules an extra brings; a path that needs a missing one is skipped.
EXTRAS = {"pyspark", "dask", "distributed", "pandas", "pyarrow", "langchain_core", "httpx",
          "agents", "llama_index", "autogen_core", "crewai"}


def _import(name):
    try:
        return importlib.import_module(name)
    except ImportError as error:
        if (error.name or "").split(".")[0] in EXTRAS:
            pytest.skip(f"{name} needs {error.name}, not installed here")
        raise


def _readme_imports():
    """(module, [names]) of every `from tarvex... import ...` in the README's code."""
    found = []
    for block in re.findall(r"^```py(?:thon)?\n(.*?)^```$", README, flags=re.M | re.S):
        for node in ast.walk(ast.parse(block)):
            if isinstance(node, ast.ImportFrom) and node.module.split(".")[0] == "tarvex":
                found.append((node.module, [alias.name for alias in node.names]))
    return found


def test_the_readme_shows_the_paths_it_is_checked_for():
    modules = {module for module, _names in _readme_imports()}
    assert {"tarvex", "tarvex.types", "tarvex.asgi", "tarvex.trail", "tarvex.langchain",
            "tarvex.rules", "tarvex.batch", "tarvex.spark", "tarvex.dask"} <= modules


@pytest.mark.parametrize(("module", "names"), _readme_imports(),
                         ids=lambda value: value if isinstance(value, str) else None)
def test_every_import_the_readme_shows_works(module, names):
    imported = _import(module)
    for name in names:
        if not hasattr(imported, name):  # `from tarvex import client`: a submodule
            importlib.import_module(f"{module}.{name}")
        assert getattr(imported, name) is not None


def _defined_in(module):
    """The public names a module defines itself (not those it imports)."""
    tree = ast.parse(inspect.getsource(module))
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names |= {t.id for t in targets if isinstance(t, ast.Name)}
    return {name for name in names if not name.startswith("_")}


# Short paths kept for modules that moved, and where each module lives now.
KEPT = [
    ("tarvex.asgi", "tarvex.guard.asgi"),
    ("tarvex.client", "tarvex.guard.client"),
    ("tarvex.langchain", "tarvex.guard.langchain"),
    ("tarvex.spark", "tarvex.batch.spark"),
    ("tarvex.dask", "tarvex.batch.dask"),
]


@pytest.mark.parametrize(("old", "new"), KEPT)
def test_a_kept_path_hands_out_the_moved_module_s_own_objects(old, new):
    moved = _import(new)
    kept = _import(old)
    assert set(kept.__all__) == _defined_in(moved)
    for name in kept.__all__:
        assert getattr(kept, name) is getattr(moved, name), name


@pytest.mark.parametrize(("old", "new", "name", "make"), [
    ("tarvex.spark", "tarvex.batch.spark", "_AuditBatches", lambda cls: cls(2, None)),
    ("tarvex.dask", "tarvex.batch.dask", "audit_partition", lambda function: function),
    ("tarvex.dask", "tarvex.batch.dask", "_rules_of_partition", lambda function: function),
])
def test_what_is_sent_to_workers_resolves_under_both_paths(old, new, name, make):
    # Executors and workers find pickled classes and functions by module path:
    # the module's own, and the old one in what an older driver pickled.
    moved = _import(new)
    sent = make(getattr(moved, name))
    data = pickle.dumps(sent, protocol=0)  # module paths as plain text lines
    assert f"{new}\n{name}\n".encode() in data
    older = data.replace(f"{new}\n".encode(), f"{old}\n".encode())
    for received in (pickle.loads(data), pickle.loads(older)):
        if inspect.isfunction(sent):
            assert received is sent
        else:
            assert type(received) is type(sent) and vars(received) == vars(sent)


def test_the_command_entry_points_are_the_dispatcher():
    from importlib.metadata import entry_points

    from tarvex.cli import main

    (script,) = entry_points(group="console_scripts", name="tarvex")
    assert script.value == "tarvex.cli:main" and script.load() is main
    assert importlib.import_module("tarvex.__main__").main is main


# --- one exception base ---


def _package_exceptions():
    """Every exception class the package's modules define, optional extras
    included where installed (warnings and the private signals aside)."""
    classes = set()
    for info in pkgutil.walk_packages(tarvex.__path__, "tarvex."):
        try:
            module = importlib.import_module(info.name)
        except ImportError as error:
            if (error.name or "").split(".")[0] in EXTRAS:
                continue
            raise
        for _name, value in vars(module).items():
            if (isinstance(value, type) and issubclass(value, BaseException)
                    and value.__module__.split(".")[0] == "tarvex"
                    and not value.__name__.startswith("_")
                    and not issubclass(value, Warning)):
                classes.add(value)
    return classes


def test_every_exception_of_the_package_is_a_tarvex_error():
    classes = _package_exceptions()
    assert {"UsageError", "OptionError", "ConfigError", "TrailKeyError", "DiffError",
            "RuleSetError", "BatchInputError", "Blocked", "RecordError",
            "BaselineError"} <= {cls.__name__ for cls in classes}
    assert [cls for cls in classes if not issubclass(cls, TarvexError)] == []
    assert tarvex.TarvexError is TarvexError and "TarvexError" in tarvex.__all__


def test_a_tarvex_error_is_still_caught_as_what_it_was(tmp_path):
    from tarvex.rules import RuleSet, RuleSetError
    from tarvex.trail import TrailKey

    from test_rules import rule_file

    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "", "high")])  # an empty pattern
    with pytest.raises(ValueError) as raised:
        RuleSet(tmp_path / "gov").audit(b"anything")
    assert isinstance(raised.value, RuleSetError) and isinstance(raised.value, TarvexError)
    with pytest.raises(TarvexError) as raised:
        TrailKey.hmac_env("TARVEX_TEST_NO_SUCH_VARIABLE")
    assert isinstance(raised.value, ValueError)
