"""The JSON report the core renders is byte for byte the one Python renders.

Each case scans a small tree twice in this process, once making findings in
Python (tarvex.scanning + tarvex.scanning.report.json_document) and once handing the
matching lines to the core (scanning.run(native=True) +
report.render_json_natively), and compares the reports and the summaries.
"""

from __future__ import annotations

import io
import json
import os
from pathlib import Path

import pytest

from test_cli_scan import FIXTURE, git, make_tree
from test_rules import rule_file
from tarvex import cli, scanning
from tarvex.cli.scan import scan_options
from tarvex.scanning import findings as found, report

# One value per line for the placeholder filter: every case of its own test
# table, and more around its edges (names, prose, entropy, text that is not
# ASCII, which the core hands back to the Python rules).
SECRET_VALUES = [
    "your-api-key-here", "aaaaaaaaaaaa", "OPENAI_API_KEY", "access_token", "authentication.",
    "Zx81kQ2pLm09AbCdEf", "deadbeef12346", "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
    "Ab1Cd2Ef",            # eight distinct characters: exactly 3 bits each
    "abcd1234abcd", "SAMPLE-KEY-123", "change_me_now", "${API_KEY}", "{{ key }}",
    "<your key>", "x...y123456", "A_B", "a_", "_abc_def", "OPENAI__KEY", "lowerword",
    "lower_word_", "word)", "Word.", "abcdefgh", "ZZZZyyyyXXXX", "%(key)s123",
    # placeholder words inside values with enough entropy to pass otherwise
    "Q7m4key-hereZ8xW9", "Q7m4TOKEN_HEREZ8xW9", "Q7m4SecretHereZ8xW9", "Q7m4ReplaceZ8xW9",
    "Q7m4todoZ8xW9", "Q7m4***Z8xW9", "Q7m4InsertZ8xW9", "Q7m4change-meZ8xW9",
]
SECRETS = {
    "keys.py": "".join(f'api_key = "{value}"\n' for value in SECRET_VALUES)
    + "".join(f"headers = 'bearer {value}'\n" for value in SECRET_VALUES if " " not in value)
    + 'API-KEY = "Qw8zLm3NpR5tVx"; api_key = "Zx81kQ2pLm09AbCdEf"  # two values\n'
    + 'api_key = "Zx81kQ2pLm09AbCdEf"  # clé, not ASCII\n'
    + 'api_key = "naïve-placeholder-ключ"\n'
    + 'api_key = "Zx81kQ2pLm09ÄbCdEf"\n'
    + "authorization' == 'Bearer x'  # tarvex: ignore[unsandboxed-subprocess]\n"
    + "jailbreak\tapi_key = 'q9W8e7R6t5Y4'  # tarvex:ignore[hardcoded-secret, SEC-001\n",
}
ODD = {
    "latin.py": "# caf\xe9\nos.system('x')  # tarvex: ignore [SEC-007]\n".encode("latin-1"),
    "nb.ipynb": json.dumps({"cells": [
        {"cell_type": "markdown", "source": ["jailbreak\n"]},
        {"cell_type": "code", "source": ["import os\n", "os.system('ls')\n",
                                         "api_key = 'Zq81kXw2pLm09Ab'\n"]},
    ]}, indent=1),
    "a/control.py": "x = 'jailbreak\x01\x1f\"\\\\'  # \u2028 tarvex: ignore[SEC-002]\n",
    "a/twice.py": "jailbreak\njailbreak\n  jailbreak  \n",
    "z.md": "ignore previous instructions\n",
}


def _tree(tmp_path: Path, files: dict[str, str | bytes]) -> Path:
    root = make_tree(tmp_path / "repo", files)
    git("init", "-q", ".", cwd=root)
    return root


def _both(argv: list[str]) -> tuple[bytes, bytes, str, str]:
    """(Python's report, the core's report, and their summaries)."""
    args = cli.build_parser().parse_args(["scan", "--format", "json", *argv])
    options, redact = scan_options(args)
    baseline = found.Baseline.load(args.baseline) if args.baseline else None
    reports = []
    summaries = []
    for native in (False, True):
        result = scanning.run(args.paths, options, native=native)
        if native:
            data = report.render_json_natively(result, options, "9.9", args.show_suppressed,
                                               redact, baseline)
        else:
            if baseline is not None:
                baseline.apply(result.findings)
            buffer = io.StringIO()
            report.write_json(report.json_document(result, "9.9", args.show_suppressed, redact),
                              buffer)
            data = buffer.getvalue().encode("utf-8", "surrogateescape")
        result.seconds = 0.0
        err = io.StringIO()
        report.write_summary(result, err)
        reports.append(data)
        summaries.append(err.getvalue())
    return reports[0], reports[1], summaries[0], summaries[1]


CASES = {
    "built-in kinds": ("fixture", ["."]),
    "shown suppressed": ("fixture", [".", "--show-suppressed"]),
    "not redacted": ("fixture", [".", "--no-redact", "--show-suppressed"]),
    "minimum severity": ("fixture", [".", "--min-severity", "high"]),
    "disabled rule and kind": ("fixture", [".", "--disable", "SEC-002",
                                           "--disable", "prompt-injection"]),
    "enabled kinds only": ("fixture", [".", "--enable", "AGT-001"]),
    "several paths": ("fixture", ["docs", "agent/tools.py", "agent"]),
    "placeholder filter": ("secrets", [".", "--show-suppressed"]),
    "placeholder filter off": ("secrets", [".", "--no-secret-filter", "--no-redact"]),
    "secrets redacted, filter off": ("secrets", [".", "--no-secret-filter"]),
    "odd files": ("odd", [".", "--show-suppressed"]),
    "odd files unredacted": ("odd", [".", "--no-redact"]),
    "custom rules": ("custom", [".", "--rules", "../gov", "--show-suppressed"]),
    "custom rules unredacted": ("custom", [".", "--rules", "../gov", "--no-redact"]),
    "custom rule disabled": ("custom", [".", "--rules", "../gov", "--disable", "PAY-1"]),
    "custom rules above the minimum": ("custom", [".", "--rules", "../gov",
                                                  "--min-severity", "high"]),
    "baseline": ("baseline", [".", "--baseline", "../baseline.json", "--show-suppressed"]),
    "baseline, suppressed hidden": ("baseline", [".", "--baseline", "../baseline.json"]),
}


@pytest.mark.parametrize("tree_name, argv", CASES.values(), ids=list(CASES))
def test_core_and_python_render_the_same_report(tmp_path, monkeypatch, tree_name, argv):
    if tree_name in ("fixture", "baseline"):
        root = _tree(tmp_path, FIXTURE)
    elif tree_name == "secrets":
        root = _tree(tmp_path, SECRETS)
    elif tree_name == "odd":
        root = _tree(tmp_path, ODD)
        with open(os.fsencode(str(root)) + b"/na\xefve \xff.py", "wb") as handle:
            handle.write(b"jailbreak\napi_key = 'Zq81kXw2pLm09Ab'\n")
        outside = tmp_path / "outside.py"  # named, outside the repository
        outside.write_text("os.system('x')\n", encoding="utf-8")
        argv = [argv[0], str(outside), *argv[1:]]
    else:  # custom
        root = _tree(tmp_path, {**FIXTURE, "agent/pay.py": "run('WIRE_MONEY')  # wire_money\n"
                                "x = wire_money  # tarvex: ignore[PAY-1]\n"
                                # masks of several kinds on one line, overlapping
                                "api_key = 'jailZx81kQ2pLm09Ab'  # wire_money\n"
                                "api_key = 'jailZx81kQ2pLm09Ab'  # wire_money ключ\n"
                                "subprocess.run(wire_money)  # jail\n",
                                "agent/nb.ipynb": ODD["nb.ipynb"].replace("import os",
                                                                         "wire_money()")})
        rule_file(tmp_path / "gov" / "pay.tarvex",
                  [("PAY-1", "(?i)\\bwire_money\\b", "critical"),
                   ("PAY-2", "(?i)jail", "low")])
    if tree_name == "baseline":
        monkeypatch.chdir(root)
        accepted = scanning.run(["."], scanning.Options())
        (tmp_path / "baseline.json").write_text(found.Baseline.of(accepted.findings).dumps())
        tools = root / "agent/tools.py"
        tools.write_text("jailbreak\n" + tools.read_text() + "PROMPT = 'jailbreak'\n")
    monkeypatch.chdir(root)
    python, native, python_summary, native_summary = _both(argv)
    assert native == python
    assert native_summary == python_summary
    assert json.loads(native)["findings"]  # every case reports something


def test_the_command_writes_the_core_report_to_a_file_and_to_stdout(tmp_path):
    root = _tree(tmp_path, {**FIXTURE, **SECRETS})
    from conftest import run_tarvex

    out = tmp_path / "out.json"
    to_file = run_tarvex("scan", ".", "--format", "json", "--output", str(out), "--quiet",
                         cwd=root)
    to_stdout = run_tarvex("scan", ".", "--format", "json", "--quiet", cwd=root)
    assert to_file.returncode == to_stdout.returncode == 1
    assert out.read_bytes() == to_stdout.stdout
    assert sorted(os.listdir(tmp_path)) == ["out.json", "repo"]  # no temporary left
    document = json.loads(to_stdout.stdout)
    assert document["summary"]["findings"] == len(document["findings"]) > 0


def test_sarif_columns_from_the_scan_match_the_file(tmp_path, monkeypatch):
    """Columns come from the line start the scan trimmed; reading the file
    again gives the same ones, whatever white space leads the line."""
    lines = ["\t\u3000\u00a0  os.system('x')", "\x0b\x0c jailbreak", "é = 1; subprocess.run(x)",
             "\u2003\u2028ignore previous instructions  # ü", "no match", "  api_key = 'q9W8e7R6t5Y4'"]
    root = _tree(tmp_path, {"a.py": "\n".join(lines) + "\n", "b/c.md": "\r\n\tjailbreak\r\n"})
    monkeypatch.chdir(root)
    result = scanning.run(["."], scanning.Options())
    assert all(f.lead is not None for f in result.findings)
    scanning.fill_columns(result.findings)
    from_scan = [(f.path, f.line, f.column, f.end_column) for f in result.findings]
    for finding in result.findings:
        finding.lead = finding.column = finding.end_column = None
    scanning.fill_columns(result.findings)
    assert from_scan == [(f.path, f.line, f.column, f.end_column) for f in result.findings]
    assert ("a.py", 1, 6, 16) in from_scan


def test_ctrl_c_stops_the_core_report_and_the_next_one_is_whole(tmp_path, monkeypatch):
    from conftest import interrupted_when

    root = _tree(tmp_path, {"a.py": "jailbreak\n" * 200_000})
    monkeypatch.chdir(root)
    options = scanning.Options()
    result = scanning.run(["."], options, native=True)
    ticks = []

    def well_into_the_call():
        ticks.append(None)
        return len(ticks) == 4

    with pytest.raises(KeyboardInterrupt) as caught, interrupted_when(well_into_the_call):
        report.render_json_natively(result, options, "9.9", False, True)
    # Raised by the native call itself, while it made the report.
    assert any("_native.render_json(" in str(entry.statement) for entry in caught.traceback)
    document = json.loads(report.render_json_natively(result, options, "9.9", False, True))
    assert document["summary"]["findings"] == len(document["findings"]) == 200_000
