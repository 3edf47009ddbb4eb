"""The README's examples run as written: each Python block on its own, its
printed lines as the comments under each print() say, its rule file loads, and
the tarvex commands of its CI jobs work on a real tree."""

from __future__ import annotations

import importlib.util
import json
import re
import shlex
import shutil
import subprocess
import sys

import pytest
import yaml

from conftest import REPO, SANITIZED, TEST_DATA

README = (REPO / "README.md").read_text()
# What needs a cluster or a JVM runs in the integration stage only.
HEAVY = {"pyspark", "dask", "distributed"}


def _blocks(language: str) -> list[tuple[str, str]]:
    """(the heading above it, the code) of each block of `language`."""
    found = []
    heading = ""
    for match in re.finditer(rf"^(#+ [^\n]*)$|^```{language}\n(.*?)^```$", README, flags=re.M | re.S):
        if match.group(1):
            heading = match.group(1).lstrip("# ").strip()
        else:
            found.append((heading, match.group(2)))
    return found


def _imports(code: str) -> set[str]:
    return set(re.findall(r"^\s*(?:from|import)\s+([A-Za-z_][\w]*)", code, flags=re.M))


def _expected_output(code: str) -> list[str]:
    """The comment lines right under each print(): what it prints, "…" for any text."""
    expected, under_print = [], False
    for line in code.splitlines():
        stripped = line.strip()
        if "print(" in stripped:
            under_print = True
        elif under_print and stripped.startswith("# "):
            expected.append(stripped[2:])
        else:
            under_print = False
    return expected


def _params():
    params = []
    for number, (heading, code) in enumerate(_blocks("python"), 1):
        marks = [pytest.mark.integration] if _imports(code) & HEAVY else []
        ident = f"{number}-{re.sub(r'[^a-z0-9]+', '-', heading.lower()).strip('-')}"
        params.append(pytest.param(code, marks=marks, id=ident))
    return params


@pytest.mark.parametrize("code", _params())
def test_each_python_example_runs_on_its_own(tmp_path, code):
    missing = sorted(m for m in _imports(code) if importlib.util.find_spec(m) is None)
    if missing:
        pytest.skip(f"needs {', '.join(missing)} (an extra of the package)")
    frameworks = sorted(_imports(code) - set(sys.stdlib_module_names) - {"tarvex", "tarvex_core_rs"})
    if SANITIZED and frameworks:
        # Their own native modules keep allocations until exit, which the leak
        # checker would report as this example's; the plain stage runs it.
        pytest.skip(f"imports {', '.join(frameworks)}: run without the sanitizer runtime")
    shutil.copytree(REPO / "examples", tmp_path / "examples")
    script = tmp_path / "example.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    expected = _expected_output(code)
    printed = done.stdout.splitlines()
    assert len(printed) == len(expected), done.stdout
    for line, wanted in zip(printed, expected):
        pattern = ".*?".join(re.escape(part) for part in wanted.split("…"))
        assert re.fullmatch(pattern, line), f"printed {line!r}, the README says {wanted!r}"


def test_rule_file_example_loads(engine, tmp_path):
    (block,) = [code for _, code in _blocks("yaml") if code.startswith("namespace:")]
    (tmp_path / "rules").mkdir()
    (tmp_path / "rules" / "payments.tarvex").write_text(block)
    loaded = engine.load_rules_from_dir(str(tmp_path / "rules"))
    assert sorted(loaded["rule_ids"]) == ["PAY-001", "PAY-002"]
    # The same rules as the example file it quotes.
    example = engine.load_rules_from_dir(str(REPO / "examples" / "rules"))
    assert sorted(example["rule_ids"]) == sorted(loaded["rule_ids"])


def _ci_commands() -> list[str]:
    """The tarvex commands of the README's CI jobs (GitHub Actions and GitLab)."""
    commands = []
    for _, code in _blocks("yaml"):
        document = yaml.safe_load(code)
        if not isinstance(document, dict):
            continue
        for job in (document.get("jobs") or {}).values():  # GitHub Actions
            commands += [step["run"] for step in job.get("steps", []) if "run" in step]
        for job in document.values():  # GitLab
            if isinstance(job, dict) and "script" in job:
                commands += job["script"]
    return [c for c in commands if c.startswith("tarvex ")]


@pytest.mark.parametrize("command", _ci_commands())
def test_ci_job_commands_work_on_a_real_tree(tmp_path, command):
    tree = tmp_path / "repo"
    shutil.copytree(REPO / "examples" / "agent_app", tree)
    argv = shlex.split(command)
    done = subprocess.run([sys.executable, "-m", "tarvex", *argv[1:]], cwd=tree,
                          capture_output=True, text=True, timeout=120)
    # The example tree has findings: exit 1, and the report is written.
    assert done.returncode == 1, done.stderr
    report = json.loads((tree / argv[argv.index("--output") + 1]).read_text())
    if "--format sarif" in command:
        jsonschema = pytest.importorskip("jsonschema")
        schema = json.loads((TEST_DATA / "sarif" / "sarif-schema-2.1.0.json").read_text())
        jsonschema.validate(report, schema)
        assert report["runs"][0]["results"]
    else:
        assert report["vulnerabilities"]
