"""Governance files that try to exhaust the loader: aliases that expand far
beyond the file, deep flow nesting, files too large for the memory left, and
long loads interrupted by Ctrl-C."""

import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED, interrupted_when
from tarvex_core_rs import TarvexEngine

MITIGATION = "tarvex/governance/mitigation.tarvex"
BIG = "x" * (256 << 10)


def rule_file(rule_id, extra=""):
    return f"namespace: ns\nversion: 1\nrules:\n  - {{id: {rule_id}, name: n, severity: high}}\n{extra}"


def aliases(count):
    return f"big: &b {BIG}\nuses: [{', '.join(['*b'] * count)}]\n"


def nested_flow(depth):
    return "extra: " + "[" * depth + "]" * depth + "\n"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize(
    "extra, valid",
    [
        (aliases(3), True),
        (aliases(5), False),  # 1.25 MiB of aliased text from a 256 KiB file
        (aliases(1000), False),
        (nested_flow(32), True),
        (nested_flow(33), False),
    ],
    ids=["3-aliases", "5-aliases", "1000-aliases", "flow-depth-32", "flow-depth-33"],
)
def test_rule_files_that_expand_or_nest_too_far_are_invalid(engine, tmp_path, extra, valid):
    write(tmp_path / "gov" / "a.tarvex", rule_file("A", extra))
    write(tmp_path / "gov" / "b.tarvex", rule_file("B"))
    result = engine.load_rules_from_dir(str(tmp_path / "gov"))
    assert sorted(result["rule_ids"]) == (["A", "B"] if valid else ["B"])


def test_an_alias_bomb_as_mitigation_file_gives_an_empty_table(tmp_path):
    entries = "".join(f"  R-{n}: {{name: *n, remediation: r}}\n" for n in range(1000))
    write(tmp_path / MITIGATION, f"version: 1\nmitigations:\n  R-X: {{name: &n {BIG}, remediation: r}}\n{entries}")
    result = TarvexEngine().generate_healing_payload("R-1", "default name", "HIGH", "ref")
    assert result["rule_name"] == "default name"


OUT_OF_MEMORY = """
import resource, sys
from tarvex_core_rs import TarvexEngine
engine = TarvexEngine()  # the shared pattern set is built before the limit
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
result = engine.load_rules_from_dir("gov")
print(sorted(result["rule_ids"]))
print(TarvexEngine().generate_healing_payload("R-1", "default name", "HIGH", "ref")["rule_name"])
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve more address space than any limit leaves")
def test_a_file_too_large_for_the_memory_left_is_invalid(tmp_path):
    # Each file is valid, but holding it takes more memory than is left.
    padding = "padding: '" + "p" * (24 << 20) + "'\n"
    write(tmp_path / "gov" / "huge.tarvex", rule_file("HUGE", padding))
    write(tmp_path / "gov" / "small.tarvex", rule_file("SMALL"))
    write(tmp_path / MITIGATION, "version: 1\nmitigations:\n  R-1: {name: found, remediation: r}\n" + padding)
    try:
        child = subprocess.run(
            [sys.executable, "-c", OUT_OF_MEMORY], cwd=tmp_path, capture_output=True, text=True, timeout=120
        )
        assert child.stderr == ""
        assert child.stdout == "['SMALL']\ndefault name\n"
    finally:
        (tmp_path / "gov" / "huge.tarvex").unlink()
        (tmp_path / MITIGATION).unlink()


def interrupts():
    """Ctrl-C at the third tick of a millisecond timer: only a load that
    checks for signals as it goes sees the third."""
    ticks = []

    def third():
        ticks.append(1)
        return len(ticks) == 3

    return interrupted_when(third)


# A rule file whose load takes far longer than a millisecond: a few MB of
# flow items after its one rule.
LONG = rule_file("LONG", "items: [" + "1, " * 1_500_000 + "1]\n")


def test_ctrl_c_stops_a_long_rule_load(engine, tmp_path):
    write(tmp_path / "gov" / "long.tarvex", LONG)
    with pytest.raises(KeyboardInterrupt), interrupts():
        engine.load_rules_from_dir(str(tmp_path / "gov"))


def test_ctrl_c_stops_a_long_mitigation_load(tmp_path):
    write(tmp_path / MITIGATION, "version: 1\nmitigations: {}\n" + LONG.split("\n", 4)[4])
    with pytest.raises(KeyboardInterrupt), interrupts():
        TarvexEngine()
