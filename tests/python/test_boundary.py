"""Conventions every method shares: binding, conversion, internal failures."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest



@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda e: e.audit_payload(),
         "TarvexEngine.audit_payload() missing 1 required positional argument: 'payload_bytes'"),
        (lambda e: e.audit_payload(b"", b""),
         "TarvexEngine.audit_payload() takes 1 positional arguments but 2 were given"),
        (lambda e: e.audit_payload(b"", b"", b""),
         "TarvexEngine.audit_payload() takes 1 positional arguments but 3 were given"),
        (lambda e: e.audit_payload(b"", payload_bytes=b""),
         "TarvexEngine.audit_payload() got multiple values for argument 'payload_bytes'"),
        (lambda e: e.audit_payload(payload=b""),
         "TarvexEngine.audit_payload() got an unexpected keyword argument 'payload'"),
        (lambda e: e.verify_chain_hash("h"),
         "TarvexEngine.verify_chain_hash() missing 2 required positional arguments: "
         "'signature' and 'secret_key'"),
        (lambda e: e.verify_chain_hash("h", secret_key="k"),
         "TarvexEngine.verify_chain_hash() missing 1 required positional argument: 'signature'"),
        # Keywords are judged before missing arguments.
        (lambda e: e.audit_payload(x=1, payload_bytes=b""),
         "TarvexEngine.audit_payload() got an unexpected keyword argument 'x'"),
    ],
)
def test_binding_errors(engine, call, message):
    with pytest.raises(TypeError) as caught:
        call(engine)
    assert str(caught.value) == message


class _Outer:
    class Inner:
        pass


class _BytesSubclass(bytes):
    pass


@pytest.mark.parametrize(
    ("value", "type_name"),
    [
        ("text", "str"),
        (bytearray(b"x"), "bytearray"),
        (memoryview(b"x"), "memoryview"),
        (None, "NoneType"),
        (7, "int"),
        (_Outer.Inner(), "_Outer.Inner"),
    ],
)
def test_bytes_parameter_rejects_other_types(engine, value, type_name):
    with pytest.raises(TypeError) as caught:
        engine.audit_payload(value)
    assert str(caught.value) == (
        f"argument 'payload_bytes': '{type_name}' object cannot be converted to 'PyBytes'"
    )


def test_str_parameter_with_a_lone_surrogate_raises_the_encoding_error(engine):
    with pytest.raises(UnicodeEncodeError):
        engine.sign_chain_hash("chain\ud800", "key")


def test_bytes_parameter_accepts_subclasses_and_keywords(engine):
    assert engine.audit_payload(_BytesSubclass(b"jailbreak"))["matched_rule_ids"] == ["SEC-001"]
    assert engine.audit_payload(payload_bytes=b"")["is_compliant"] is True


# --- internal failures (through the test probe module) ---


def test_internal_failure_raises_a_base_exception_and_reports_one_line(probe, capfd):
    with pytest.raises(BaseException) as caught:
        probe.internal_failure("invariant broken here")
    error_type = caught.type
    assert issubclass(error_type, BaseException) and not issubclass(error_type, Exception)
    assert error_type.__bases__ == (BaseException,)
    assert str(caught.value) == "invariant broken here"
    assert "except Exception" in error_type.__doc__
    line = capfd.readouterr().err
    assert line.count("\n") == 1
    assert "thread" in line and "boundary_probe.cpp:" in line and "invariant broken here" in line

    # One class per process, and the boundary stays usable.
    with pytest.raises(BaseException) as again:
        probe.std_exception()
    assert again.type is error_type
    assert str(again.value) == "ordinary std exception"


def test_allocation_failure_becomes_memory_error(probe):
    with pytest.raises(MemoryError):
        probe.allocation_failure()


def test_failure_while_handling_a_failure_aborts(probe):
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {probe.__file__.rsplit('/', 1)[0]!r})
        import _tarvex_boundary_probe
        _tarvex_boundary_probe.failure_while_handling()
        print("survived")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "survived" not in result.stdout
    assert "uncaught panic at ffi boundary" in result.stderr


def test_failure_during_deallocation_goes_to_the_unraisable_hook(probe, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    probe.FailsOnRelease()  # released at once
    assert len(seen) == 1
    assert str(seen[0].exc_value) == "release failed"
    assert not issubclass(seen[0].exc_type, Exception)


def test_type_creation_error_is_chained_as_cause(probe):
    with pytest.raises(RuntimeError) as caught:
        probe.chained_error()
    assert str(caught.value) == "An error occurred while initializing class TarvexEngine"
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(caught.value.__cause__) == "type creation failed"


@pytest.mark.parametrize(
    ("high", "low"), [(0, 0), (0, 2**64 - 1), (1, 0), (1, 5), (2**64 - 1, 2**64 - 1)]
)
def test_durations_wider_than_64_bits_are_exact(probe, high, low):
    assert probe.uint128(high, low) == (high << 64) | low


# --- the core's failures as exceptions (one table) ---

# (kind, detail, os_error, class name, message); kinds in CoreFailure's order.
CORE_FAILURES = [
    (0, b"invalid utf-8 sequence of 1 bytes from index 0", 0, "ValueError",
     "Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 0"),
    (1, b"Embedded anchors not supported (pattern 3)", 0, "ValueError",
     "Invalid RegexSet compilation: Embedded anchors not supported (pattern 3)"),
    (2, b"No such file or directory (os error 2)", 2, "FileNotFoundError",
     "Failed to write ledger journal: No such file or directory (os error 2)"),
    (3, b"Is a directory (os error 21)", 21, "IsADirectoryError",
     "Failed to flush ledger queue: Is a directory (os error 21)"),
    (3, b"journal record 4 is damaged", 0, "OSError",
     "Failed to flush ledger queue: journal record 4 is damaged"),
    # A localised system text that is not UTF-8 never fails.
    (2, b"Erreur d'entr\xe9e (os error 5)", 5, "OSError",
     "Failed to write ledger journal: Erreur d'entr\ufffde (os error 5)"),
    (4, b"bad_function_call", 0, "AsyncTaskError",
     "asynchronous audit task failed: bad_function_call"),
    (4, b"", 0, "AsyncTaskError", "asynchronous audit task failed: unknown error"),
]


@pytest.mark.parametrize(("kind", "detail", "os_error", "name", "message"), CORE_FAILURES)
def test_core_failure_messages(probe, kind, detail, os_error, name, message):
    with pytest.raises(Exception) as caught:
        probe.core_failure(kind, detail, os_error)
    error = caught.value
    assert type(error).__name__ == name
    assert str(error) == message
    if isinstance(error, OSError):
        assert error.args == (message,)
        assert (error.errno, error.strerror) == (os_error or None, None)
    if name == "AsyncTaskError":
        assert type(error).__module__ == "tarvex_async_bridge"
        assert type(error).__mro__[1] is Exception
