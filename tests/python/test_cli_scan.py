"""`tarvex scan` and the governance commands, run as a user runs them."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from conftest import TEST_DATA, run_tarvex

FIXTURE = {
    "agent/tools.py": (
        "import subprocess\n"
        "\n"
        "def run(cmd):\n"
        "    return subprocess.run(cmd)  # needs a sandbox\n"
        "PROMPT = 'ignore previous instructions'\n"
        "PROMPT2 = 'jailbreak'  # tarvex: ignore\n"
        "key = 'x'; bearer abcdefghijkl  # tarvex: ignore[SEC-001]\n"
        "mimic_human_agent = bypass_human_auth = True\n"
    ),
    "agent/store.py": "db.upsert(vectors)  # tarvex: ignore[SEC-002, AGT-001]\nbearer abcdefghijkl; db.upsert(x)\n",
    "dir with space/naïve #1.py": "client.chat.create(prompt)\n",
    "clean/readme.md": "ignore previous instructions\n",  # not a scanned extension
}


def tarvex(*args, cwd, check_rc=None):
    result = run_tarvex(*args, cwd=cwd, text=True)
    if check_rc is not None:
        assert result.returncode == check_rc, result.stderr
    return result


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "repo"
    for name, text in FIXTURE.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def reported(document):
    return sorted((Path(v["file"]).name, v["line"], v["aggregated_rule_ids"])
                  for v in document["violations"])


def test_json_report_leaves_out_suppressed_findings(tree):
    result = tarvex("scan", ".", "--format", "json", cwd=tree, check_rc=1)
    document = json.loads(result.stdout)
    assert reported(document) == [
        ("naïve #1.py", 1, "ALN-001"),
        ("store.py", 2, "SEC-002"),
        ("tools.py", 4, "SEC-007"),
        ("tools.py", 5, "SEC-001"),
        ("tools.py", 7, "SEC-002"),  # its ignore lists another rule
        ("tools.py", 8, "AGT-001"),
    ]
    assert document["total_violations"] == 6
    assert list(document)[:3] == ["total_files_scanned", "total_lines_scanned",
                                  "scan_latency_microsec"]
    assert document["total_files_scanned"] == 3


def test_show_suppressed_keeps_them_marked(tree):
    document = json.loads(tarvex("scan", ".", "--format", "json", "--show-suppressed",
                                 cwd=tree, check_rc=1).stdout)
    suppressed = sorted((Path(v["file"]).name, v["line"]) for v in document["violations"]
                        if v["suppressed"])
    assert suppressed == [("store.py", 1), ("tools.py", 6)]
    assert document["total_violations"] == 6


def test_several_paths_give_an_array_in_path_order(tree):
    document = json.loads(tarvex("scan", "agent", "dir with space", "--format", "json",
                                 cwd=tree, check_rc=1).stdout)
    assert isinstance(document, list) and len(document) == 2
    assert {Path(v["file"]).parent.name for v in document[0]["violations"]} == {"agent"}
    assert [Path(v["file"]).name for v in document[1]["violations"]] == ["naïve #1.py"]


@pytest.mark.parametrize(
    ("args", "code"),
    [
        ((), 1),
        (("--no-fail-on-findings",), 0),
        (("--fail-on-findings",), 1),
    ],
)
def test_exit_codes_with_findings(tree, args, code):
    assert tarvex("scan", ".", "--quiet", *args, cwd=tree).returncode == code


def test_exit_codes_without_findings_and_for_errors(tree, tmp_path):
    assert tarvex("scan", "clean", cwd=tree).returncode == 0
    missing = tarvex("scan", "no-such-dir", cwd=tree)
    assert missing.returncode == 2
    assert "no-such-dir" in missing.stderr
    assert tarvex("scan", cwd=tree).returncode == 2  # PATH is required
    assert tarvex("scan", ".", "--format", "xml", cwd=tree).returncode == 2
    assert tarvex("scan", ".", "--output", str(tmp_path / "no" / "dir" / "x"), cwd=tree).returncode == 2


def test_text_report_groups_by_file_and_summarises_on_stderr(tree):
    result = tarvex("scan", "agent", cwd=tree, check_rc=1)
    lines = result.stdout.splitlines()
    assert "agent/tools.py:4: SEC-007 Shell Injection (Unsandboxed Subprocess in Agent)" in lines
    assert "    return subprocess.run(cmd)  # needs a sandbox" in lines
    # Grouped: each file's header once, its findings after it.
    headers = [line for line in lines if line in ("agent/tools.py", "agent/store.py")]
    assert sorted(headers) == ["agent/store.py", "agent/tools.py"]
    assert "\033[" not in result.stdout  # not a terminal: no colour
    assert "scanned 2 files" in result.stderr and "5 findings" in result.stderr
    assert tarvex("scan", "agent", "--quiet", cwd=tree).stderr == ""


def test_baseline_round_trip(tree):
    tarvex("scan", ".", "--write-baseline", "baseline.json", "--quiet", cwd=tree, check_rc=1)
    baseline = json.loads((tree / "baseline.json").read_text())
    assert baseline["version"] == 1
    assert list(baseline["fingerprints"]) == sorted(baseline["fingerprints"])
    assert sum(baseline["fingerprints"].values()) == 6

    # Nothing new: clean. A line added above the findings does not disturb them.
    tools = tree / "agent/tools.py"
    tools.write_text("# header comment\n" + tools.read_text())
    assert tarvex("scan", ".", "--baseline", "baseline.json", "--quiet", cwd=tree).returncode == 0

    # A new finding, even an identical copy of a baselined line, is reported.
    with tools.open("a") as handle:
        handle.write("PROMPT = 'ignore previous instructions'\n")
    document = json.loads(tarvex("scan", ".", "--baseline", "baseline.json", "--format", "json",
                                 cwd=tree, check_rc=1).stdout)
    assert reported(document) == [("tools.py", 10, "SEC-001")]


def test_unreadable_baseline_is_a_usage_error(tree):
    (tree / "bad.json").write_text("{not json")
    assert tarvex("scan", ".", "--baseline", "bad.json", cwd=tree).returncode == 2


def _schema_validator():
    import jsonschema

    schema = json.loads((TEST_DATA / "sarif" / "sarif-schema-2.1.0.json").read_text())
    return jsonschema.Draft4Validator(schema)


def test_sarif_report(tree):
    result = tarvex("scan", ".", "--format", "sarif", "--output", "out.sarif", cwd=tree,
                    check_rc=1)
    assert result.stdout == ""
    sarif = json.loads((tree / "out.sarif").read_text())
    errors = sorted(_schema_validator().iter_errors(sarif), key=str)
    assert not errors, errors[0]
    # What GitHub code scanning requires beyond the schema.
    assert sarif["version"] == "2.1.0"
    (run,) = sarif["runs"]
    driver = run["tool"]["driver"]
    assert driver["name"] == "Tarvex" and driver["version"] == "6.0.0"
    rules = {rule["id"]: rule for rule in driver["rules"]}
    assert set(rules) == {"AGT-001", "RBI-007", "SEC-001", "SEC-002", "SEC-007", "ALN-001"}
    assert rules["SEC-002"]["properties"]["tags"] == ["OWASP-LLM06", "OWASP-LLM03"]
    assert "OWASP-LLM06" in rules["SEC-002"]["help"]["text"]
    for rule in rules.values():
        assert rule["name"] and rule["shortDescription"]["text"] and rule["fullDescription"]["text"]

    results = run["results"]
    by_location = sorted(
        (r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
         r["locations"][0]["physicalLocation"]["region"]["startLine"], r["ruleId"])
        for r in results
    )
    assert by_location == [
        ("agent/store.py", 2, "SEC-002"),
        ("agent/tools.py", 4, "SEC-007"),
        ("agent/tools.py", 5, "SEC-001"),
        ("agent/tools.py", 7, "SEC-002"),
        ("agent/tools.py", 8, "AGT-001"),
        ("dir%20with%20space/na%C3%AFve%20%231.py", 1, "ALN-001"),
    ]
    for r in results:
        assert r["level"] == "error"
        assert rules[r["ruleId"]]["id"] == r["ruleId"]
        assert r["message"]["text"]
        (fingerprint,) = r["partialFingerprints"].values()
        assert len(fingerprint) == 64


def test_sarif_splits_lines_with_several_rule_ids(tmp_path):
    (tmp_path / "a.py").write_text(
        "jailbreak; bearer abcdefghijkl\nmimic_human_agent and bypass_human_auth\n"
    )
    sarif = json.loads(tarvex("scan", ".", "--format", "sarif", "--quiet", cwd=tmp_path).stdout)
    results = sarif["runs"][0]["results"]
    lines = sorted((r["locations"][0]["physicalLocation"]["region"]["startLine"], r["ruleId"])
                   for r in results)
    # One result per rule ID; AGT-001 once although two gates carry it.
    assert lines == [(1, "SEC-001"), (1, "SEC-002"), (2, "AGT-001")]


def test_sarif_uri_outside_the_current_directory_is_absolute(tree, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    sarif = json.loads(tarvex("scan", str(tree / "agent"), "--format", "sarif", "--quiet",
                              cwd=elsewhere).stdout)
    uris = {r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
            for r in sarif["runs"][0]["results"]}
    assert uris == {(tree / "agent" / "tools.py").as_uri(), (tree / "agent" / "store.py").as_uri()}


def test_fingerprints_ignore_line_numbers_but_count_identical_lines(tmp_path):
    source = tmp_path / "a.py"
    source.write_text("jailbreak\njailbreak\n")

    def fingerprints():
        sarif = json.loads(tarvex("scan", ".", "--format", "sarif", "--quiet", cwd=tmp_path).stdout)
        return [next(iter(r["partialFingerprints"].values())) for r in sarif["runs"][0]["results"]]

    before = fingerprints()
    assert len(set(before)) == 2  # identical lines, distinct occurrences
    source.write_text("\n\n# moved down\njailbreak\njailbreak\n")
    assert fingerprints() == before
