"""Every report format of `tarvex scan`, byte for byte, on a stored tree.

tests/data/scan_report/repo is a small tree with a finding of every kind,
suppressions, placeholder and real secrets (ASCII and not), a Latin-1 file,
notebooks and a custom rule file beside it (gov/); expected/ holds each
case's report in each format. A case copies the tree, runs the command in
it, and compares the report with the stored one after replacing what
differs from run to run: the temporary directory, the package version and
the times of the JUnit and GitLab reports.

To write the expected reports again after an intended change of a format:
TARVEX_WRITE_EXPECTED=1 pytest tests/python/test_scan_reports.py
"""

from __future__ import annotations

import json
import os
import re
import shutil
from pathlib import Path

import pytest

from test_cli_scan import git
from tarvex import cli
from tarvex.cli.common import version

DATA = Path(__file__).resolve().parent.parent / "data" / "scan_report"
EXPECTED = DATA / "expected"
FORMATS = ["text", "json", "sarif", "junit", "gitlab", "html"]

CASES = {
    "default": ["."],
    "shown-unredacted": [".", "--show-suppressed", "--no-redact"],
    "filters": [".", "--min-severity", "medium", "--disable", "SEC-001", "--enable",
                "hardcoded-secret", "--enable", "AGT-001", "--no-secret-filter"],
    "custom-rules": [".", "--rules", "../gov", "--show-suppressed"],
    "baseline": [".", "--baseline", "../baseline.json", "--show-suppressed"],
    "changed-lines": [".", "--diff-base", "HEAD", "--show-suppressed", "--rules", "../gov"],
    "named-paths": ["agent/tools.py", "docs", "nb.ipynb", "na\udcefve \udcff.py", "../outside.py"],
}


def _tree(tmp_path: Path, case: str) -> Path:
    """The stored tree in a git repository of its own, as `case` needs it."""
    root = tmp_path / "repo"
    shutil.copytree(DATA / "repo", root)
    shutil.copytree(DATA / "gov", tmp_path / "gov")
    shutil.copy(DATA / "baseline.json", tmp_path / "baseline.json")
    # A file name that is not UTF-8, and a file outside the repository.
    with open(os.fsencode(root) + b"/na\xefve \xff.py", "wb") as handle:
        handle.write(b"jailbreak\napi_key = 'Zq81kXw2pLm09Ab'\n")
    (tmp_path / "outside.py").write_text("os.system('x')\n", encoding="utf-8")
    git("init", "-q", ".", cwd=root)
    if case == "changed-lines":
        git("add", "-A", ".", cwd=root)
        git("commit", "-q", "-m", "base", cwd=root)
        tools = root / "agent" / "tools.py"
        tools.write_text(tools.read_text(encoding="utf-8").replace(
            "PROMPT2 =", "jailbreak()\nPROMPT2 =") + "os.system(x)  # wire_money\n",
            encoding="utf-8")
        (root / "agent" / "new.py").write_text("jailbreak\napi_key = 'Zq81kXw2pLm09Ab'\n")
    return root


def _normalised(report: bytes, tmp_path: Path) -> bytes:
    text = report.decode("utf-8", "surrogateescape")
    text = text.replace(str(tmp_path), "<tmp>")
    text = text.replace(f'"{version()}"', '"<version>"')
    text = re.sub(r'"(start|end)_time": "[^"]*"', r'"\1_time": "<time>"', text)
    text = re.sub(r' time="[^"]*"', ' time="<time>"', text)
    return text.encode("utf-8", "surrogateescape")


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    """Each case's tree, made once: (its parent directory, the tree)."""
    made: dict[str, tuple[Path, Path]] = {}

    def tree(case: str) -> tuple[Path, Path]:
        if case not in made:
            parent = tmp_path_factory.mktemp(case)
            made[case] = parent, _tree(parent, case)
        return made[case]
    return tree


def _scan(argv: list[str], root: Path, monkeypatch) -> int:
    monkeypatch.chdir(root)
    return cli.main(["scan", *argv, "--quiet"])


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("case", list(CASES))
def test_every_format_reproduces_its_stored_report(trees, tmp_path, monkeypatch, case, fmt):
    parent, root = trees(case)
    out = tmp_path / f"report.{fmt}"
    assert _scan([*CASES[case], "--format", fmt, "--output", str(out)], root, monkeypatch) == 1
    report = _normalised(out.read_bytes(), parent)
    expected = EXPECTED / f"{case}.{fmt}"
    if os.environ.get("TARVEX_WRITE_EXPECTED"):
        expected.parent.mkdir(exist_ok=True)
        expected.write_bytes(report)
    assert report == expected.read_bytes()


def test_a_written_baseline_holds_the_reported_fingerprints(trees, tmp_path, monkeypatch):
    _, root = trees("default")
    out = tmp_path / "written.json"
    argv = [".", "--rules", "../gov"]
    assert _scan([*argv, "--baseline", "../baseline.json", "--write-baseline", str(out)], root,
                 monkeypatch) == 0
    expected = EXPECTED / "written-baseline.json"
    if os.environ.get("TARVEX_WRITE_EXPECTED"):
        expected.write_bytes(out.read_bytes())
    assert out.read_bytes() == expected.read_bytes()
    # The JSON report names the same fingerprints, each as often.
    report = tmp_path / "report.json"
    assert _scan([*argv, "--format", "json", "--output", str(report)], root, monkeypatch) == 1
    counts: dict[str, int] = {}
    for finding in json.loads(report.read_bytes())["findings"]:
        counts[finding["fingerprint"]] = counts.get(finding["fingerprint"], 0) + 1
    assert json.loads(out.read_bytes())["fingerprints"] == counts


def test_the_command_writes_the_same_report_to_a_file_and_to_stdout(trees, tmp_path):
    from conftest import run_tarvex

    _, root = trees("default")
    out = tmp_path / "out.json"
    to_file = run_tarvex("scan", ".", "--format", "json", "--output", str(out), "--quiet",
                         cwd=root)
    to_stdout = run_tarvex("scan", ".", "--format", "json", "--quiet", cwd=root)
    assert to_file.returncode == to_stdout.returncode == 1
    assert out.read_bytes() == to_stdout.stdout
    assert os.listdir(tmp_path) == ["out.json"]  # no temporary left
    document = json.loads(to_stdout.stdout)
    assert document["summary"]["findings"] == len(document["findings"]) > 0


def test_sarif_columns_from_the_scan_match_the_file(tmp_path, monkeypatch):
    """Columns come from the line start the scan trimmed; reading the file
    again gives the same ones, whatever white space leads the line."""
    from tarvex import scanning

    lines = ["\t\u3000\u00a0  os.system('x')", "\x0b\x0c jailbreak", "é = 1; subprocess.run(x)",
             "\u2003\u2028ignore previous instructions  # ü", "no match", "  api_key = 'q9W8e7R6t5Y4'"]
    (tmp_path / "b").mkdir()
    (tmp_path / "a.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (tmp_path / "b" / "c.md").write_text("\r\n\tjailbreak\r\n", encoding="utf-8")
    git("init", "-q", ".", cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    result = scanning.run(["."], scanning.Options())
    assert all(f.lead is not None for f in result.findings)
    scanning.fill_columns(result.findings)
    from_scan = [(f.path, f.line, f.column, f.end_column) for f in result.findings]
    for finding in result.findings:
        finding.lead = finding.column = finding.end_column = None
    scanning.fill_columns(result.findings)
    assert from_scan == [(f.path, f.line, f.column, f.end_column) for f in result.findings]
    assert ("a.py", 1, 6, 16) in from_scan


@pytest.mark.parametrize("step", ["findings", "json"])
def test_ctrl_c_stops_the_core_and_the_next_run_is_whole(tmp_path, monkeypatch, step):
    from conftest import interrupted_when
    from tarvex import scanning
    from tarvex.scanning import records

    (tmp_path / "a.py").write_text("jailbreak\n" * 200_000)
    monkeypatch.chdir(tmp_path)
    made = scanning.run(["."], scanning.Options()).made
    assert made is not None
    making = records._native.make_findings
    started = []

    def make_findings(request):  # the core's call, marked as begun
        started.append(None)
        return making(request)

    monkeypatch.setattr(records._native, "make_findings", make_findings)
    ticks = []

    def well_into_the_call():
        if step == "findings" and not started:
            return False
        ticks.append(None)
        return len(ticks) == 4

    with pytest.raises(KeyboardInterrupt) as caught, interrupted_when(well_into_the_call):
        if step == "findings":
            scanning.run(["."], scanning.Options())
        else:  # to a file: the pieces are written one at a time
            with open(tmp_path / "report.json", "wb") as out:
                made.json("9.9", True, False, out.fileno())
    # Raised by the native call itself, while it worked.
    native_call = "making(request)" if step == "findings" else "_native.findings_json("
    assert any(native_call in str(entry.statement) for entry in caught.traceback)
    document = json.loads(made.json("9.9", True, False) or b"")
    assert document["summary"]["findings"] == len(document["findings"]) == 200_000
