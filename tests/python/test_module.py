"""The module, the TarvexEngine type and its construction."""

from __future__ import annotations

import gc
import inspect
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import tarvex_core_rs
from tarvex_core_rs import TarvexEngine

# Registration order of the engine's methods; only those built are present.
METHOD_ORDER = [
    "scan_directory_detailed",
    "generate_keypair",
    "sign_ed25519",
    "verify_ed25519",
    "generate_healing_payload",
    "load_rules_from_dir",
    "audit_payload",
    "audit_payload_async",
    "queue_dac_block",
    "get_pending_ledger_count",
    "flush_offline_queue",
    "scan_directory",
    "sign_chain_hash",
    "verify_chain_hash",
    "get_statutory_mappings",
    "version",
]


def test_module_contents():
    assert tarvex_core_rs.__all__ == ["TarvexEngine"]
    assert tarvex_core_rs.__name__ == "tarvex_core_rs"
    assert "entry point" in tarvex_core_rs.__doc__.lower()
    assert os.path.basename(tarvex_core_rs.__file__) == "tarvex_core_rs.abi3.so"
    public = {name for name in vars(tarvex_core_rs) if not name.startswith("__")}
    assert public == {"TarvexEngine"}


def test_type_identity_and_documentation():
    assert TarvexEngine.__module__ == "builtins"
    assert TarvexEngine.__qualname__ == "TarvexEngine"
    assert TarvexEngine.__name__ == "TarvexEngine"
    assert TarvexEngine.__text_signature__ == "()"
    assert "core governance engine" in TarvexEngine.__doc__
    assert str(inspect.signature(TarvexEngine)) == "()"


def test_type_is_final_without_dict_weakrefs_or_gc(engine):
    with pytest.raises(TypeError):
        type("Sub", (TarvexEngine,), {})
    with pytest.raises(AttributeError):
        engine.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(engine)
    assert not gc.is_tracked(engine)


def test_methods_are_registered_in_order_with_signatures():
    present = [name for name in vars(TarvexEngine) if name in METHOD_ORDER]
    assert present == [name for name in METHOD_ORDER if name in present]
    assert "audit_payload" in present and "version" in present
    for name in present:
        method = getattr(TarvexEngine, name)
        assert method.__text_signature__.startswith("($self")
        assert list(inspect.signature(method).parameters)[0] == "self"


def test_audit_payload_docstring_and_signature():
    assert TarvexEngine.audit_payload.__doc__ == "Synchronous zero-copy payload audit gate"
    assert TarvexEngine.audit_payload.__text_signature__ == "($self, payload_bytes)"
    assert TarvexEngine.version.__text_signature__ == "($self)"
    assert not TarvexEngine.version.__doc__


def test_reimport_gives_the_same_module():
    saved = sys.modules.pop("tarvex_core_rs")
    try:
        import tarvex_core_rs as again

        assert again is saved
        assert again.TarvexEngine is TarvexEngine
    finally:
        sys.modules["tarvex_core_rs"] = saved


def test_import_from_a_subinterpreter_is_refused():
    # A legacy (shared-GIL) sub-interpreter, so that the engine's own check is
    # what refuses the import on every CPython version.
    script = textwrap.dedent(
        """
        import tarvex_core_rs
        try:
            import _xxsubinterpreters as interpreters
            try:
                interp = interpreters.create(isolated=False)
            except TypeError:
                interp = interpreters.create()
        except ImportError:
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
        try:
            failure = interpreters.run_string(interp, "import tarvex_core_rs")
        except Exception as error:
            failure = error
        print(failure)
        # The first interpreter's module still works.
        print(tarvex_core_rs.TarvexEngine().version())
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "ImportError" in lines[0] and "does not support sub-interpreters" in lines[0]
    assert lines[1] == "6.0.0"


def test_version_is_a_new_string_each_call(engine):
    first, second = engine.version(), engine.version()
    assert first == second == "6.0.0"
    assert first is not second


def test_version_rejects_arguments_and_foreign_self(engine):
    with pytest.raises(TypeError):
        engine.version(1)
    with pytest.raises(TypeError):
        TarvexEngine.version(object())


def test_constructor_creates_only_the_working_directory(tmp_path):
    TarvexEngine()
    assert (tmp_path / ".tarvex").is_dir()
    assert list((tmp_path / ".tarvex").iterdir()) == []


def test_constructor_mode_follows_the_umask(tmp_path):
    old = os.umask(0o027)
    try:
        TarvexEngine()
    finally:
        os.umask(old)
    assert (tmp_path / ".tarvex").stat().st_mode & 0o777 == 0o750


@pytest.mark.parametrize("obstacle", ["file", "read-only"])
def test_constructor_survives_an_unusable_working_directory(tmp_path, obstacle, monkeypatch):
    if obstacle == "file":
        (tmp_path / ".tarvex").write_text("not a directory")
    else:
        if os.geteuid() == 0:
            pytest.skip("root ignores directory permissions")
        locked = tmp_path / "locked"
        locked.mkdir(mode=0o555)
        monkeypatch.chdir(locked)
    assert TarvexEngine().version() == "6.0.0"
    if obstacle == "file":
        assert (tmp_path / ".tarvex").read_text() == "not a directory"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, "TarvexEngine.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "TarvexEngine.__new__() takes 0 positional arguments but 2 were given"),
        ((), {"x": 1}, "TarvexEngine.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_constructor_takes_no_arguments(tmp_path, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        TarvexEngine(*args, **kwargs)
    assert str(caught.value) == message
    assert not (tmp_path / ".tarvex").exists()


def test_engines_are_independent_objects():
    first, second = TarvexEngine(), TarvexEngine()
    assert first is not second
    del first
    assert second.audit_payload(b"jailbreak")["matched_rule_ids"] == ["SEC-001"]
