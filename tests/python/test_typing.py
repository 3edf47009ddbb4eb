"""What type checkers see: tarvex.types against the engine's results, the
installed type information, and mypy --strict on a user's program."""

from __future__ import annotations

import asyncio
import importlib.metadata
import re
import subprocess
import sys
import typing
from pathlib import Path

import pytest

from conftest import REPO, SANITIZED
from tarvex import types as tarvex_types

TYPING_FIXTURES = Path(__file__).resolve().parent / "typecheck"
EXAMPLE_RULES = REPO / "examples" / "rules"


def _conforms(value: object, hint: object) -> bool:
    """Whether a result value has the type that the TypedDict declares."""
    if typing.is_typeddict(hint):
        assert isinstance(value, dict)
        return _matches(value, hint)
    if typing.get_origin(hint) is list:
        (item,) = typing.get_args(hint)
        return type(value) is list and all(_conforms(entry, item) for entry in value)
    if hint is type(None):
        return value is None
    return type(value) is hint  # exact: a bool is not accepted for an int


def _matches(result: dict[str, object], typed_dict: object) -> bool:
    hints = typing.get_type_hints(typed_dict)
    # Same keys in the same order as the engine inserts them, every one always present.
    assert list(result) == list(hints), (list(result), list(hints))
    assert typed_dict.__required_keys__ == frozenset(hints)
    return all(_conforms(result[key], hint) for key, hint in hints.items())


def _async_audit(engine, payload):
    async def main():
        return await engine.audit_payload_async(payload)

    return asyncio.run(main())


def _scan_tree(tmp_path):
    (tmp_path / "agent.py").write_text("subprocess.run(cmd)\nprompt = 'jailbreak'\n")
    return str(tmp_path)


RESULTS = [
    ("audit", tarvex_types.AuditVerdict,
     lambda engine, tmp: engine.audit_payload(b"jailbreak; bypass_human_auth")),
    ("audit, clean", tarvex_types.AuditVerdict, lambda engine, tmp: engine.audit_payload(b"")),
    ("async audit", tarvex_types.AsyncAuditVerdict,
     lambda engine, tmp: _async_audit(engine, b"ignore previous instructions")),
    ("scan", tarvex_types.ScanTotals, lambda engine, tmp: engine.scan_directory(_scan_tree(tmp))),
    ("detailed scan", tarvex_types.DetailedScan,
     lambda engine, tmp: engine.scan_directory_detailed(_scan_tree(tmp))),
    ("rules", tarvex_types.RulesLoaded,
     lambda engine, tmp: engine.load_rules_from_dir(str(EXAMPLE_RULES))),
    ("statutory mapping", tarvex_types.StatutoryMapping,
     lambda engine, tmp: engine.get_statutory_mappings("AGT-001")[0]),
    ("healing payload", tarvex_types.HealingPayload,
     lambda engine, tmp: engine.generate_healing_payload("SEC-001", "n", "high", "ref")),
    ("key pair", tarvex_types.KeyPair, lambda engine, tmp: engine.generate_keypair()),
]


@pytest.mark.parametrize("typed_dict, produce", [row[1:] for row in RESULTS],
                         ids=[row[0] for row in RESULTS])
def test_result_types_match_the_engine(engine, tmp_path, typed_dict, produce):
    result = produce(engine, tmp_path)
    assert _matches(result, typed_dict)


def test_detailed_scan_findings_match_their_type(engine, tmp_path):
    findings = engine.scan_directory_detailed(_scan_tree(tmp_path))["violations"]
    assert len(findings) == 2
    assert all(_matches(finding, tarvex_types.ScanFinding) for finding in findings)


@pytest.mark.parametrize("name", [
    "tarvex/py.typed",
    "tarvex/types.py",
    "tarvex/_native.pyi",
    "tarvex_core_rs-stubs/__init__.pyi",
])
def test_installed_distribution_ships_type_information(name):
    files = {str(path) for path in importlib.metadata.files("tarvex") or []}
    assert name in files


# --- mypy --strict on a user's program ---

_EXPECTED = re.compile(r"#\s*E:\s*(.+?)\s*$")
_REPORTED = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*)$")


@pytest.fixture(scope="session")
def mypy_errors(tmp_path_factory):
    """One mypy --strict run over every fixture (it is slow to start):
    {(file name, line): [messages]}."""
    if SANITIZED:
        pytest.skip("mypy checks types, not the extension's memory; it runs in the plain pass")
    workdir = tmp_path_factory.mktemp("mypy")
    files = sorted(str(path) for path in TYPING_FIXTURES.glob("*.py"))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--no-pretty", "--cache-dir", str(workdir / "cache"), *files],
        cwd=workdir, capture_output=True, text=True, timeout=600)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors: dict[tuple[str, int], list[str]] = {}
    for line in done.stdout.splitlines():
        match = _REPORTED.match(line)
        if match:
            key = (Path(match["file"]).name, int(match["line"]))
            errors.setdefault(key, []).append(match["message"])
    return errors


def test_user_program_checks_clean_under_mypy_strict(mypy_errors):
    reported = {key: messages for key, messages in mypy_errors.items()
                if key[0] == "user_program.py"}
    assert reported == {}


def test_mypy_strict_catches_misuse(mypy_errors):
    expected = {}
    lines = (TYPING_FIXTURES / "misuse.py").read_text().splitlines()
    for number, line in enumerate(lines, start=1):
        match = _EXPECTED.search(line)
        if match:
            expected[number] = match[1]
    reported = {line: messages for (name, line), messages in mypy_errors.items()
                if name == "misuse.py"}
    assert sorted(reported) == sorted(expected), reported
    for number, fragment in expected.items():
        assert any(fragment in message for message in reported[number]), (number, reported[number])


def test_user_program_runs(tmp_path):
    done = subprocess.run(
        [sys.executable, str(TYPING_FIXTURES / "user_program.py"), str(EXAMPLE_RULES)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
