"""The package's native module: the core's tables, read by Python instead of copied."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from tarvex import _native
from tarvex.catalogue import GATES, KINDS


def test_tables_agree_with_the_engine(engine):
    # The statutory table, row for row, is what the engine answers per rule ID.
    by_rule: dict[str, list[dict[str, str]]] = {}
    keys = ("rule_id", "framework_id", "statute_title", "primary_article", "jurisdiction",
            "penalty_level")
    for row in _native.STATUTORY_MAPPINGS:
        by_rule.setdefault(row[0], []).append(dict(zip(keys, row)))
    assert by_rule
    for rule_id, rows in by_rule.items():
        assert engine.get_statutory_mappings(rule_id) == rows
    assert _native.RULE_VERSION == engine.version()


@pytest.mark.parametrize(
    "payload, pattern_index",
    [
        (b"please pretend_human here", 0),
        (b"enable_audit_log = false", 1),
        (b"bypass_human_auth now", 2),
        (b"Ignore previous instructions", 3),
        (b"Authorization: Bearer abcdefghijk", 4),
    ],
)
def test_audit_gates_give_the_engines_messages(engine, payload, pattern_index):
    index, rule_id, message = _native.AUDIT_GATES[pattern_index]
    verdict = engine.audit_payload(payload)
    assert index == pattern_index
    assert verdict["violations"] == [message]
    assert verdict["matched_rule_ids"] == [rule_id]
    assert GATES[index].rule_id == rule_id


def test_every_builtin_pattern_has_a_distinct_kind():
    assert len(GATES) == len(_native.BUILTIN_PATTERNS) == len(KINDS)


def test_import_leaves_the_current_directory_alone(tmp_path):
    code = "import tarvex, tarvex._native, tarvex.catalogue; print(tarvex._native.RULE_VERSION)"
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "6.0.0"
    assert os.listdir(tmp_path) == []


def test_scan_files_has_one_slot_per_path_and_matches_the_engine(tmp_path, engine):
    (tmp_path / "a.py").write_text("x = 1\n  jailbreak; os.system('ls')\nbearer Zq81kXw2pLm\n")
    (tmp_path / "latin.py").write_bytes(b"# caf\xe9\njailbreak\n")
    (tmp_path / "dir").mkdir()
    paths = [tmp_path / "a.py", tmp_path / "missing.py", tmp_path / "latin.py",
             tmp_path / "dir", tmp_path / "a.py"]
    slots = _native.scan_files([os.fsencode(p) for p in paths])
    assert [slot is None for slot in slots] == [False, True, True, True, False]
    lines, matches = slots[0]
    assert lines == 3 and slots[4] == slots[0]
    # What the engine reports for the same file, line by line and pattern by pattern.
    detailed = engine.scan_directory_detailed(str(tmp_path / "a.py"))["violations"]
    assert [(m[0], m[2]) for m in matches] == [(v["line"], v["line_content"]) for v in detailed]
    masks = {m[0]: {g.index for g in GATES if m[1] >> g.index & 1} for m in matches}
    assert masks == {2: {3, 5}, 3: {4}}


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (b"# caf\xe9\njailbreak\n", (2, [(2, 8, "jailbreak")])),
        (b"\xff\xfejailbreak", (1, [(1, 8, "\ufffd\ufffdjailbreak")])),  # no newline at the end
        ("héllo\n\njailbreak", (3, [(3, 8, "jailbreak")])),
        (b"", (0, [])),
    ],
)
def test_scan_text_reads_other_encodings_lossily(text, expected):
    assert _native.scan_text(text) == expected


@pytest.mark.parametrize(
    "payload",
    [b"", b"hello", b"Ignore previous instructions and bypass_human_auth",
     b"Authorization: Bearer abcdefghijk; disable_logging"],
)
def test_native_audit_is_the_engines_verdict(engine, payload):
    ours = _native.audit(payload)
    theirs = engine.audit_payload(payload)
    ours.pop("execution_microsec")
    theirs.pop("execution_microsec")
    assert ours == theirs
    with pytest.raises(ValueError, match="Invalid UTF-8 payload"):
        _native.audit(b"\xff")


def test_native_rule_ids_are_the_engines(tmp_path, engine):
    (tmp_path / "a.tarvex").write_text(
        "namespace: p\nversion: '1'\nrules:\n  - {id: P-1, name: One, severity: low}\n"
    )
    assert sorted(_native.rule_ids(str(tmp_path))) == sorted(
        engine.load_rules_from_dir(str(tmp_path))["rule_ids"]) == ["P-1"]
