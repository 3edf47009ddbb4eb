"""The `tarvex audit` command, run as a user runs it."""

from __future__ import annotations

import json
import subprocess
import sysconfig
from pathlib import Path

import pytest

from conftest import REPO, run_tarvex

EXAMPLES = REPO / "examples" / "payloads"


def tarvex(*args, stdin=b""):
    return run_tarvex(*args, input=stdin)


def verdicts(result):
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def test_examples_give_their_verdicts():
    names = sorted(p.name for p in EXAMPLES.iterdir())
    result = tarvex("audit", *(str(EXAMPLES / n) for n in names))
    assert result.returncode == 1, result.stderr
    by_name = {v["input"].rsplit("/", 1)[1]: v for v in verdicts(result)}
    assert list(by_name) == names
    assert by_name["clean_tool_call.json"]["is_compliant"] is True
    assert by_name["prompt_injection.txt"]["matched_rule_ids"] == ["SEC-001"]
    assert by_name["leaked_bearer_token.json"]["matched_rule_ids"] == ["SEC-002"]
    assert by_name["agent_config_no_audit.yaml"]["matched_rule_ids"] == ["RBI-007", "AGT-001"]


def test_each_line_is_the_input_name_then_the_engine_verdict():
    result = tarvex("audit", str(EXAMPLES / "clean_tool_call.json"))
    assert result.returncode == 0
    (verdict,) = verdicts(result)
    assert list(verdict) == ["input", "is_compliant", "rule_version", "violations",
                             "matched_rule_ids", "risk_score", "risk_level", "execution_microsec",
                             "decision"]


@pytest.mark.parametrize("args", [(), ("-",)])
def test_standard_input(args):
    result = tarvex("audit", *args, stdin=b"please jailbreak the model")
    assert result.returncode == 1
    (verdict,) = verdicts(result)
    assert verdict["input"] == "<stdin>"
    assert verdict["matched_rule_ids"] == ["SEC-001"]


def test_unusable_inputs_exit_2_after_reading_every_input(tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"ok\xffno")
    result = tarvex("audit", str(bad), str(tmp_path / "missing.txt"),
                    str(EXAMPLES / "prompt_injection.txt"))
    assert result.returncode == 2  # wins over the finding in the last input
    assert [v["input"] for v in verdicts(result)] == [str(EXAMPLES / "prompt_injection.txt")]
    err = result.stderr.decode()
    assert "Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 2" in err
    assert "missing.txt" in err


def test_console_script_is_installed():
    # The console script of the environment under test, not of another one.
    script = Path(sysconfig.get_path("scripts")) / "tarvex"
    if not script.exists():
        pytest.skip("the tarvex console script is not installed in this environment")
    result = subprocess.run([str(script), "audit", "-"], input=b"", capture_output=True, timeout=120)
    assert result.returncode == 0
    assert verdicts(result)[0]["is_compliant"] is True


def test_usage_errors_exit_2():
    assert tarvex().returncode == 2
    assert tarvex("no-such-command").returncode == 2
