"""The README's examples: its Python code runs as written and its rule file loads."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys

from conftest import REPO

README = (REPO / "README.md").read_text()


# ```python blocks run as written, in order; ```py blocks are sketches that
# need surroundings of their own (an app, a key file, a cluster).
def _blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", README, flags=re.M | re.S)


def test_python_examples_run_in_order(tmp_path):
    # The examples build on one another (one engine), and one reads examples/rules.
    shutil.copytree(REPO / "examples" / "rules", tmp_path / "examples" / "rules")
    script = tmp_path / "readme_examples.py"
    script.write_text("\n".join(_blocks("python")))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The asynchronous example prints its verdict: six keys, no matched_rule_ids.
    (printed,) = [line for line in done.stdout.splitlines() if "risk_level" in line]
    assert "'risk_level': 'CRITICAL'" in printed and "matched_rule_ids" not in printed


def test_rule_file_example_loads(engine, tmp_path):
    (block,) = _blocks("yaml")
    (tmp_path / "rules").mkdir()
    (tmp_path / "rules" / "payments.tarvex").write_text(block)
    loaded = engine.load_rules_from_dir(str(tmp_path / "rules"))
    assert sorted(loaded["rule_ids"]) == ["PAY-001", "PAY-002"]
    # The same rules as the example file it quotes.
    example = engine.load_rules_from_dir(str(REPO / "examples" / "rules"))
    assert sorted(example["rule_ids"]) == sorted(loaded["rule_ids"])
