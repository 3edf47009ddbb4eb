"""`tarvex scan` run as a user runs it: selection, findings, reports, baselines."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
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
        "key = 'x'; bearer Zq81kXw2pLm09Ab  # tarvex: ignore[SEC-001]\n"
        "mimic_human_agent = bypass_human_auth = True\n"
    ),
    "agent/store.py": (
        "db.upsert(vectors)  # tarvex: ignore[SEC-002, AGT-001]\n"
        "bearer Zq81kXw2pLm09Ab; db.upsert(x)  # tarvex: ignore[hardcoded-secret]\n"
    ),
    "dir with space/naïve #1.py": "client.chat.create(prompt)\n",
    "docs/notes.md": "ignore previous instructions\n",
    "docs/image.png": "jailbreak\n",  # not a text file type
}


def tarvex(*args, cwd, check_rc=None):
    result = run_tarvex(*args, cwd=cwd, text=True)
    if check_rc is not None:
        assert result.returncode == check_rc, result.stderr
    return result


def unsanitized_env():
    """The environment without the sanitizer preload: git is not ours to leak-check."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def git(*args, cwd):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd,
                          check=True, capture_output=True, env=unsanitized_env())


def make_tree(root: Path, files: dict[str, str | bytes]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, encoding="utf-8")
    return root


@pytest.fixture
def tree(tmp_path):
    root = make_tree(tmp_path / "repo", FIXTURE)
    git("init", "-q", ".", cwd=root)
    return root


def reported(document):
    return [(f["path"], f["line"], f["kind"]) for f in document["findings"]]


def scan_json(*args, cwd, rc=None):
    return json.loads(tarvex("scan", "--format", "json", *args, cwd=cwd, check_rc=rc).stdout)


def test_json_report_one_shape_in_path_order(tree):
    document = scan_json(".", cwd=tree, rc=1)
    assert reported(document) == [
        ("agent/store.py", 2, "unprotected-vector-store-write"),
        ("agent/tools.py", 4, "unsandboxed-subprocess"),
        ("agent/tools.py", 5, "prompt-injection"),
        ("agent/tools.py", 7, "hardcoded-secret"),  # its ignore names another rule
        ("agent/tools.py", 8, "ai-disclosure-bypass"),
        ("agent/tools.py", 8, "unapproved-autonomous-action"),
        ("dir with space/naïve #1.py", 1, "unvalidated-llm-output"),
        ("docs/notes.md", 1, "prompt-injection"),
    ]
    first = document["findings"][0]
    assert set(first) == {"fingerprint", "kind", "rule_id", "severity", "title", "name",
                          "references", "path", "line", "snippet", "suppressed"}
    assert document["summary"]["files_scanned"] == 4
    assert document["summary"]["skipped_files"] == {"not a text file type": 1}
    # Several paths: the same shape, findings still in path order.
    several = scan_json("docs", "agent", cwd=tree, rc=1)
    assert set(several) == set(document)
    assert [f["path"] for f in several["findings"]] == sorted(f["path"]
                                                             for f in several["findings"])


def test_secrets_are_redacted_unless_asked(tree):
    for fmt in ("text", "json", "sarif"):
        out = tarvex("scan", "agent", "--format", fmt, cwd=tree, check_rc=1).stdout
        assert "Zq81kXw2pLm09Ab" not in out and "********" in out
    shown = tarvex("scan", "agent", "--no-redact", cwd=tree, check_rc=1).stdout
    assert "bearer Zq81kXw2pLm09Ab" in shown


def test_show_suppressed_marks_them(tree):
    document = scan_json(".", "--show-suppressed", cwd=tree, rc=1)
    suppressed = [(f["path"], f["line"], f["kind"], f["suppressed"])
                  for f in document["findings"] if f["suppressed"]]
    assert suppressed == [
        ("agent/store.py", 1, "unprotected-vector-store-write", "inline"),  # SEC-002 covers it
        ("agent/store.py", 2, "hardcoded-secret", "inline"),  # by kind ID
        ("agent/tools.py", 6, "prompt-injection", "inline"),
    ]
    assert document["summary"]["suppressed"] == 3


@pytest.mark.parametrize(
    ("args", "code"),
    [((), 1), (("--no-fail-on-findings",), 0), (("--min-severity", "critical"), 1),
     (("--disable", "SEC-001", "--disable", "SEC-002", "--min-severity", "high"), 1),
     (("--enable", "hardcoded-secret", "--exclude", "agent/tools.py"), 0)],
)
def test_exit_codes_with_findings(tree, args, code):
    assert tarvex("scan", ".", "--quiet", *args, cwd=tree).returncode == code


def test_min_severity_and_switches_key_on_the_kind(tree):
    high = scan_json(".", "--min-severity", "high", cwd=tree, rc=1)
    assert {f["severity"] for f in high["findings"]} <= {"high", "critical"}
    assert high["summary"]["filtered"]["below minimum severity"] == 4  # suppressed ones too
    only = scan_json(".", "--enable", "AGT-001", cwd=tree, rc=1)  # a rule ID: both its kinds
    assert {f["kind"] for f in only["findings"]} == {"ai-disclosure-bypass",
                                                     "unapproved-autonomous-action"}
    assert tarvex("scan", ".", "--disable", "no-such-kind", cwd=tree).returncode == 2


def test_configuration_file(tree):
    (tree / "pyproject.toml").write_text(
        '[project]\nname = "x"\n[tool.tarvex]\nmin-severity = "medium"\n'
        'disable = ["ai-disclosure-bypass"]\nexclude = ["docs/"]\n'
        'severity = { unvalidated-llm-output = "critical" }\n'
    )
    sub = tree / "agent"  # found from a subdirectory too
    document = scan_json(".", cwd=sub, rc=1)
    kinds = {f["kind"] for f in document["findings"]}
    assert "ai-disclosure-bypass" not in kinds and "unapproved-autonomous-action" in kinds
    everything = scan_json(".", cwd=tree, rc=1)
    assert not any(f["path"].startswith("docs/") for f in everything["findings"])
    assert [f["severity"] for f in everything["findings"]
            if f["kind"] == "unvalidated-llm-output"] == ["critical"]
    # The command line wins.
    assert scan_json(".", "--min-severity", "critical", cwd=tree, rc=1)["findings"]


@pytest.mark.parametrize(
    ("text", "named"),
    [('[tool.tarvex]\nmin-severty = "low"\n', "tool.tarvex.min-severty"),
     ('[tool.tarvex]\ndisable = "SEC-001"\n', "tool.tarvex.disable"),
     ('[tool.tarvex]\nredact = 1\n', "tool.tarvex.redact"),
     ('[tool.tarvex]\nseverity = { nope = "low" }\n', "severity.nope"),
     ('[tool.tarvex]\nmin-severity = "urgent"\n', "min-severity")],
)
def test_bad_configuration_names_the_key(tree, text, named):
    (tree / "pyproject.toml").write_text(text)
    result = tarvex("scan", ".", cwd=tree)
    assert result.returncode == 2
    assert named in result.stderr and "Traceback" not in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1


def test_placeholder_secrets_are_filtered_by_default(tmp_path):
    root = make_tree(tmp_path, {"k.py": 'api_key = "your-api-key-here"\n'
                                        'api_key = "aaaaaaaaaaaa"\n'
                                        'api_key = "fake-api-key"\n'
                                        'api_key = "Zx81kQ2pLm09AbCdEf"\n'})
    git("init", "-q", ".", cwd=root)
    document = scan_json(".", cwd=root, rc=1)
    assert [f["line"] for f in document["findings"]] == [4]
    assert document["summary"]["filtered"] == {"placeholder secret": 3}
    unfiltered = scan_json(".", "--no-secret-filter", cwd=root, rc=1)
    assert [f["line"] for f in unfiltered["findings"]] == [1, 2, 3, 4]


# Values of a secret line, and whether the placeholder filter leaves them
# out. The rules read values as Python's str does: letters, case and entropy
# over code points.
PLACEHOLDERS = [
    ("your-api-key-here", True),
    ("aaaaaaaaaaaa", True),
    ("OPENAI_API_KEY", True),        # the name of the variable holding the key
    ("access_token", True),          # an identifier
    ("authentication.", True),       # a word of prose
    ("Zx81kQ2pLm09AbCdEf", False),
    ("deadbeef12346", False),        # hex digits are what many keys look like
    ("sk_live_4eC39HqLyjWDarjtT1zdp7dc", False),
    ("ключ", True),                  # a lower-case word in any script
    ("ßtraße", True),
    ("Ключ9Zx81kQ2pLm", False),
    ("naïve-placeholder-ключ", True),
    ("ſample-Zx81kQ2pLm", True),     # "sample", case folded
    ("ÄÄÄÄbbbbcccc", True),          # four distinct code points
    ("Zx81kQ2pLm09ÄbCdEf", False),
    ("ÄbÇdÉfĞhİjĶl", False),
    ("ǅx81kQ2pLm09Ab", False),        # a title-case letter
]


def test_placeholder_filter(tmp_path, monkeypatch):
    from tarvex import scanning

    values = [value for value, _ in PLACEHOLDERS]
    # Each value on a line of its own, once in plain ASCII surroundings and
    # once beside text that is not ASCII.
    lines = [f'api_key = "{value}"' for value in values]
    lines += [f'api_key = "{value}"  # clé' for value in values]
    (tmp_path / "keys.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    result = scanning.run(["."], scanning.Options())
    reported = {f.line for f in result.findings}
    for i, (value, placeholder) in enumerate(PLACEHOLDERS):
        for line in (i + 1, i + 1 + len(values)):
            assert (line not in reported) is placeholder, (value, line)


def test_text_report_and_summary_grammar(tree):
    result = tarvex("scan", "agent/tools.py", cwd=tree, check_rc=1)
    lines = result.stdout.splitlines()
    assert ("agent/tools.py:4: medium unsandboxed-subprocess (SEC-007) Operating-system "
            "command started from agent code") in lines
    assert "    return subprocess.run(cmd)  # needs a sandbox" in lines
    assert "\033[" not in result.stdout  # not a terminal: no colour
    assert "scanned 1 file, 8 lines" in result.stderr
    assert tarvex("scan", "agent", "--quiet", cwd=tree).stderr == ""


def test_baseline_from_any_directory(tree):
    result = tarvex("scan", ".", "--write-baseline", "baseline.json", cwd=tree, check_rc=0)
    assert "baseline of 8 findings" in result.stderr
    baseline = json.loads((tree / "baseline.json").read_text())
    assert baseline["tool"] == "tarvex" and sum(baseline["fingerprints"].values()) == 8

    # From a subdirectory, scanning a part of the tree: nothing new.
    assert tarvex("scan", ".", "--baseline", "../baseline.json", "--quiet",
                  cwd=tree / "agent").returncode == 0
    # A line added above does not disturb them; an identical copy is new.
    tools = tree / "agent/tools.py"
    tools.write_text("# header\n" + tools.read_text() + "PROMPT = 'ignore previous instructions'\n")
    document = scan_json(".", "--baseline", "baseline.json", cwd=tree, rc=1)
    assert reported(document) == [("agent/tools.py", 10, "prompt-injection")]


@pytest.mark.parametrize(
    "content",
    ["{not json", '{"version": 1, "fingerprints": {}}', '{"results": []}',
     '{"tool": "tarvex", "version": 2, "fingerprints": {"x": true}}'],
)
def test_baseline_from_elsewhere_is_a_usage_error(tree, content):
    (tree / "bad.json").write_text(content)
    result = tarvex("scan", ".", "--baseline", "bad.json", cwd=tree)
    assert result.returncode == 2 and "Traceback" not in result.stderr


def test_output_errors_leave_nothing_behind(tree, tmp_path):
    missing = tarvex("scan", ".", "--output", str(tmp_path / "no" / "dir" / "x"), cwd=tree)
    assert missing.returncode == 2 and len(missing.stderr.splitlines()) == 1
    full = tarvex("scan", ".", "--output", "/dev/full", "--quiet", cwd=tree)
    assert full.returncode == 2
    assert full.stderr.startswith("tarvex scan: cannot write /dev/full")
    assert len(full.stderr.splitlines()) == 1
    readonly = tmp_path / "ro"
    readonly.mkdir()
    (readonly / "report.json").write_text("previous")
    os.chmod(readonly, 0o500)
    try:
        if os.access(readonly, os.W_OK):
            pytest.skip("running as a user who can write anywhere")
        failed = tarvex("scan", ".", "--output", str(readonly / "report.json"), cwd=tree)
        assert failed.returncode == 2
        assert (readonly / "report.json").read_text() == "previous"
    finally:
        os.chmod(readonly, 0o700)


# Ctrl-C, a real SIGINT, while the report is made or while it is written.
INTERRUPTED_SCAN = """
import os, signal, sys, time
from tarvex.cli import main
from tarvex.scanning import formats

# Python's own Ctrl-C handler, as in a shell's foreground: a run started in
# the background inherits SIGINT ignored, and the signal would do nothing.
signal.signal(signal.SIGINT, signal.default_int_handler)

def ctrl_c():
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)  # the signal's KeyboardInterrupt ends the wait

def writer(fd):
    os.write(fd, b'{"partial')
    ctrl_c()

formats.FORMATTERS["json"] = (
    (lambda context: ctrl_c()) if sys.argv[1] == "rendering" else (lambda context: writer))
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("step", ["rendering", "writing"])
def test_ctrl_c_ends_the_scan_with_one_line_and_130(tree, step):
    before = sorted(os.listdir(tree))
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_SCAN, step, "scan", ".",
                           "--format", "json", "--output", "report.json"],
                          cwd=tree, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (130, "tarvex scan: interrupted\n")
    assert sorted(os.listdir(tree)) == before  # no report, no temporary file


def test_usage_errors(tree):
    assert tarvex("scan", "no-such-dir", cwd=tree).returncode == 2
    assert tarvex("scan", cwd=tree).returncode == 2  # PATH is required
    assert tarvex("scan", ".", "--format", "xml", cwd=tree).returncode == 2
    assert tarvex("scan", ".", "--min-severity", "urgent", cwd=tree).returncode == 2


def test_exclude_everything_is_a_note(tree):
    result = tarvex("scan", ".", "--exclude", "*", cwd=tree, check_rc=0)
    assert "leave no file to scan" in result.stderr


def test_version():
    result = run_tarvex("--version", text=True)
    assert result.returncode == 0 and result.stdout.startswith("tarvex ")


# --- file selection ---


SELECTION_TREE = {
    ".gitignore": "*.log\n!keep.log\nbuild/\n/top-only.py\ndocs/**/gen_*.py\n\\#hash.py\n"
                  "sub/*.tmp.py\n",
    ".ignore": "vendored/\n",
    "keep.log": "jailbreak\n",
    "drop.log": "jailbreak\n",
    "build/out.py": "jailbreak\n",
    "top-only.py": "jailbreak\n",
    "nested/top-only.py": "jailbreak\n",
    "docs/a/b/gen_x.py": "jailbreak\n",
    "docs/gen_y.py": "jailbreak\n",
    "#hash.py": "jailbreak\n",
    "sub/x.tmp.py": "jailbreak\n",
    "sub/deeper/x.tmp.py": "jailbreak\n",
    "sub/.gitignore": "!x.tmp.py\nlocal.py\n",
    "sub/local.py": "jailbreak\n",
    "vendored/lib.py": "jailbreak\n",
    ".github/workflows/ci.yml": "run: jailbreak\n",
    ".env": "jailbreak\n",
    "src/targeting/retarget_agent.py": "jailbreak\n",
    "rules/x.tarvex": "jailbreak\n",
    "templates/p.j2": "jailbreak\n",
    "notes.txt": "jailbreak\n",
    "conf.toml": "x = 'jailbreak'\n",
    ".git/config.py": "jailbreak\n",
}


def test_selection_agrees_with_git_check_ignore(tmp_path):
    root = make_tree(tmp_path / "sel", SELECTION_TREE)
    git("init", "-q", ".", cwd=root)
    (root / ".git/info").mkdir(exist_ok=True)
    (root / ".git/info/exclude").write_text("notes.txt\n")
    document = scan_json(".", cwd=root, rc=1)
    scanned = {f["path"] for f in document["findings"]}
    candidates = [name for name in SELECTION_TREE if not name.startswith(".git/")
                  and not name.endswith((".gitignore", ".ignore"))]
    check = subprocess.run(["git", "check-ignore", "--no-index", "--stdin"], cwd=root,
                           input="\n".join(candidates), capture_output=True, text=True,
                           env=unsanitized_env())
    ignored_by_git = set(check.stdout.split())
    expected = {name for name in candidates if name not in ignored_by_git}
    expected -= {"vendored/lib.py", "keep.log"}  # .ignore; not a text file type
    assert scanned == expected
    assert {".github/workflows/ci.yml", ".env", "src/targeting/retarget_agent.py",
            "rules/x.tarvex", "templates/p.j2", "conf.toml"} <= scanned
    # --include restricts the scan to its globs, whatever their file type.
    logs = scan_json(".", "--include", "*.log", cwd=root, rc=1)
    assert {f["path"] for f in logs["findings"]} == {"keep.log"}


# Odd ignore patterns, each checked against git itself: the walk must keep
# exactly the files git does not ignore.
ODD_PATTERNS = [
    ("*.py\n!keep*.py\n", ["a.py", "keep1.py", "sub/keep2.py", "sub/b.py"]),
    ("**/gen/**\na/**/b.py\n**/x.py\n",
     ["gen/g.py", "s/gen/t/g.py", "gen.py", "a/b.py", "a/1/2/b.py", "c/a/b.py", "d/x.py"]),
    ("\\!bang.py\n\\#hash.py\nq\\?.py\nsp\\ .py\n",
     ["!bang.py", "#hash.py", "q?.py", "qx.py", "sp .py", "sp.py"]),
    ("[abc].py\n[!a-c]1.py\n[[:digit:]]*.txt\nx[]]y.py\n",
     ["a.py", "d.py", "b1.py", "z1.py", "7up.txt", "up7.txt", "x]y.py", "xy.py"]),
    ("spaced.py   \ndir/\n!dir/keep.py\nsub/a.py\n",
     ["spaced.py", "dir/keep.py", "dir/z.py", "sub/a.py", "x/sub/a.py", "x/a.py"]),
    ("*\n!*/\n!*.md\nnested/**/*.md\n",
     ["r.md", "r.py", "deep/er/s.md", "nested/n.md", "nested/o/p.md"]),
]


@pytest.mark.parametrize("patterns, paths", ODD_PATTERNS)
def test_odd_ignore_patterns_agree_with_git(tmp_path, patterns, paths):
    from tarvex.scanning import selection

    root = make_tree(tmp_path / "odd", {".gitignore": patterns, **{p: "x\n" for p in paths}})
    git("init", "-q", ".", cwd=root)
    check = subprocess.run(["git", "check-ignore", "--no-index", "--stdin", "-z"], cwd=root,
                           input="\0".join(paths), capture_output=True, text=True,
                           env=unsanitized_env())
    ignored_by_git = set(filter(None, check.stdout.split("\0")))
    chosen = selection.select([str(root)], includes=["*"])
    kept = {os.path.relpath(os.fsdecode(f.path), root) for f in chosen.files} - {".gitignore"}
    assert kept == set(paths) - ignored_by_git


def test_a_scanning_walk_lists_only_files_that_need_more_work(tmp_path):
    from tarvex.scanning import selection

    root = make_tree(tmp_path / "t", {
        "clean.py": "x = 1\ny = 2\n",
        "found.py": "jailbreak\n",
        "latin1.py": b"# caf\xe9\n",
        "book.ipynb": '{"cells": []}\n',
    })
    chosen = selection.select([str(root)], scan=True, list_clean=False)
    listed = sorted(os.path.basename(os.fsdecode(f.path)) for f in chosen.files)
    assert listed == ["book.ipynb", "found.py", "latin1.py"]
    assert (chosen.clean_files, chosen.clean_lines) == (1, 2)
    everything = selection.select([str(root)], scan=True)
    assert len(everything.files) == 4 and everything.clean_files == 0


def test_named_files_are_always_scanned_or_explained(tmp_path):
    root = make_tree(tmp_path, {"notes.weird": "jailbreak\n", "blob.bin": b"\x89PNG\r\n\x1a\n\0\0\xffjailbreak\n",
                                ".gitignore": "notes.weird\n"})
    git("init", "-q", ".", cwd=root)
    result = tarvex("scan", "notes.weird", "blob.bin", "--format", "json", cwd=root)
    assert [f["path"] for f in json.loads(result.stdout)["findings"]] == ["notes.weird"]
    assert "blob.bin: binary file; not scanned" in result.stderr


def test_non_utf8_content_and_names_notebooks_and_deep_paths(tmp_path):
    notebook = {"cells": [
        {"cell_type": "markdown", "source": ["jailbreak\n"]},
        {"cell_type": "code", "source": ["import os\n", "os.system('ls')\n"]},
    ], "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
    files = {
        "latin.py": "# -*- coding: latin-1 -*-\n# caf\xe9\nos.system('x')\n".encode("latin-1"),
        "nb.ipynb": json.dumps(notebook, indent=1),
    }
    root = make_tree(tmp_path / "t", files)
    git("init", "-q", ".", cwd=root)
    odd = os.fsencode(str(root)) + b"/na\xefve.py"
    with open(odd, "wb") as handle:
        handle.write(b"jailbreak\n")
    deep = os.fsencode(str(root)) + b"/deep"
    os.mkdir(deep)
    fd = os.open(deep, os.O_RDONLY)
    try:
        for _ in range(45):  # about 4,500 bytes: beyond PATH_MAX
            os.mkdir(b"d" * 99, dir_fd=fd)
            child = os.open(b"d" * 99, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
        with open(os.open(b"leaf.py", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd), "w") as f:
            f.write("jailbreak\n")
    finally:
        os.close(fd)
    document = scan_json(".", cwd=root, rc=1)
    found = {(Path(f["path"]).name, f["line"], f["kind"]) for f in document["findings"]}
    assert ("latin.py", 3, "unsandboxed-subprocess") in found
    assert ("leaf.py", 1, "prompt-injection") in found
    line = next(i + 1 for i, text in enumerate(files["nb.ipynb"].splitlines())
                if "os.system" in text)
    assert ("nb.ipynb", line, "unsandboxed-subprocess") in found
    assert not any(f["kind"] == "prompt-injection" and f["path"] == "nb.ipynb"
                   for f in document["findings"])  # markdown cells are not code
    assert ("na\\xefve.py", 1, "prompt-injection") in found
    for fmt in ("text", "sarif"):
        out = tarvex("scan", ".", "--format", fmt, cwd=root, check_rc=1).stdout
        assert ("na%EFve.py" if fmt == "sarif" else "na\\xefve.py") in out


# --- SARIF ---


def _schema_validator():
    import jsonschema

    schema = json.loads((TEST_DATA / "sarif" / "sarif-schema-2.1.0.json").read_text())
    return jsonschema.Draft4Validator(schema)


def test_sarif_report_for_github(tree):
    result = tarvex("scan", "agent", "dir with space", "--format", "sarif", "--output",
                    "out.sarif", cwd=tree / ".", check_rc=1)
    assert result.stdout == ""
    sarif = json.loads((tree / "out.sarif").read_text())
    errors = sorted(_schema_validator().iter_errors(sarif), key=str)
    assert not errors, errors[0]
    # What GitHub code scanning requires beyond the schema.
    assert sarif["version"] == "2.1.0"
    (run,) = sarif["runs"]
    assert run["originalUriBaseIds"]["%SRCROOT%"]["uri"] == tree.as_uri() + "/"
    rules = {rule["id"]: rule for rule in run["tool"]["driver"]["rules"]}
    assert rules["hardcoded-secret"]["properties"]["security-severity"] == "9.5"
    assert "SEC-002" in rules["hardcoded-secret"]["properties"]["tags"]
    results = {(r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
                r["locations"][0]["physicalLocation"]["region"]["startLine"], r["ruleId"]): r
               for r in run["results"]}
    subprocess_result = results[("agent/tools.py", 4, "unsandboxed-subprocess")]
    assert subprocess_result["level"] == "warning"
    region = subprocess_result["locations"][0]["physicalLocation"]["region"]
    assert (region["startColumn"], region["endColumn"]) == (12, 27)  # "subprocess.run("
    assert ("dir%20with%20space/na%C3%AFve%20%231.py", 1, "unvalidated-llm-output") in results
    assert all(r["locations"][0]["physicalLocation"]["artifactLocation"]["uriBaseId"]
               == "%SRCROOT%" for r in run["results"])
    # From a subdirectory: the same URIs, relative to the repository root.
    again = json.loads(tarvex("scan", ".", "--format", "sarif", "--quiet",
                              cwd=tree / "agent").stdout)
    uris = {r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
            for r in again["runs"][0]["results"]}
    assert uris == {"agent/tools.py", "agent/store.py"}


def test_sarif_keeps_the_most_severe_within_githubs_limit(tmp_path, monkeypatch):
    from tarvex.scanning import sarif

    root = make_tree(tmp_path, {"a.py": "client.chat.create(x)\n" * 30
                                        + "jailbreak\n" + "client.chat.create(x)\n" * 30})
    git("init", "-q", ".", cwd=root)
    monkeypatch.chdir(root)
    from tarvex import scanning

    result = scanning.run(["."], scanning.Options())
    monkeypatch.setattr(sarif, "MAX_RESULTS", 5)
    text, dropped = sarif.render(result.findings, "1", result.root)
    run = json.loads(text)["runs"][0]
    assert dropped == 56 and run["properties"]["omittedResults"] == 56
    assert [r["ruleId"] for r in run["results"]].count("prompt-injection") == 1
    assert len(run["results"]) == 5


# --- diffs ---


def test_diff_base_reports_only_changed_lines(tree):
    git("add", "-A", cwd=tree)
    git("commit", "-q", "-m", "base", cwd=tree)
    tools = tree / "agent/tools.py"
    tools.write_text(tools.read_text() + "os.system('new')\n")
    (tree / "agent/new.py").write_text("jailbreak\n")  # untracked: every line is new
    # The command runs git: under the sanitizer preload, git's own leaks must
    # not fail it.
    env = dict(os.environ)
    if "LD_PRELOAD" in env:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    result = run_tarvex("scan", ".", "--format", "json", "--diff-base", "HEAD", cwd=tree,
                        text=True, env=env)
    assert result.returncode == 1, result.stderr
    assert reported(json.loads(result.stdout)) == [("agent/new.py", 1, "prompt-injection"),
                                                   ("agent/tools.py", 9, "unsandboxed-subprocess")]
    missing = run_tarvex("scan", ".", "--diff-base", "no-such-ref", cwd=tree, text=True, env=env)
    assert missing.returncode == 2 and "no-such-ref" in missing.stderr


# --- reports for other CI systems ---


def test_junit_report(tree):
    import xml.etree.ElementTree as ET

    text = tarvex("scan", ".", "--format", "junit", "--show-suppressed", cwd=tree,
                  check_rc=1).stdout
    suite = ET.fromstring(text).find("testsuite")
    cases = suite.findall("testcase")
    failures = [c for c in cases if c.find("failure") is not None]
    assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == ("11", "8", "3")
    assert len(failures) == 8 and len(cases) == 11
    first = failures[0]
    assert (first.get("file"), first.get("line")) == ("agent/store.py", "2")
    assert "Zq81kXw2pLm09Ab" not in text
    (tree / "clean.py").write_text("x = 1\n")
    clean = tarvex("scan", "clean.py", "--format", "junit", cwd=tree, check_rc=0).stdout
    assert ET.fromstring(clean).find("testsuite").get("failures") == "0"


def test_gitlab_sast_report_has_the_required_fields(tree):
    document = json.loads(tarvex("scan", ".", "--format", "gitlab", cwd=tree,
                                 check_rc=1).stdout)
    # GitLab's SAST report, schema 15: the fields it requires and their enumerations.
    assert document["version"].startswith("15.")
    scan = document["scan"]
    for part in ("analyzer", "scanner"):
        assert {"id", "name", "version", "vendor"} <= set(scan[part])
        assert scan[part]["vendor"]["name"]
    assert scan["type"] == "sast" and scan["status"] == "success"
    for key in ("start_time", "end_time"):
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", scan[key])
    vulnerabilities = document["vulnerabilities"]
    assert len(vulnerabilities) == 8
    ids = set()
    for item in vulnerabilities:
        assert {"id", "identifiers", "location"} <= set(item)
        ids.add(item["id"])
        assert item["severity"] in {"Info", "Unknown", "Low", "Medium", "High", "Critical"}
        assert item["identifiers"] and all({"type", "name", "value"} <= set(i)
                                           for i in item["identifiers"])
        location = item["location"]
        assert isinstance(location["file"], str) and location["start_line"] >= 1
    assert len(ids) == 8
    again = json.loads(tarvex("scan", ".", "--format", "gitlab", cwd=tree).stdout)
    assert [v["id"] for v in again["vulnerabilities"]] == [v["id"] for v in vulnerabilities]


@pytest.mark.integration
def test_html_report_renders_in_a_headless_browser(tree, tmp_path):
    import shutil

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("Chromium is not installed (scripts/setup.sh installs it)")
    (tree / "agent/evil<script>.py").write_text("jailbreak <b>bold</b>\n")
    tarvex("scan", ".", "--format", "html", "--output", "report.html", cwd=tree, check_rc=1)
    page = (tree / "report.html").resolve()
    assert "http" not in page.read_text().replace("http://www.w3.org/2000/svg", "")
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             f"--user-data-dir={tmp_path / 'profile'}", "--no-first-run"]
    shot = tmp_path / "report.png"
    subprocess.run([browser, *flags, f"--screenshot={shot}", "--window-size=1200,900",
                    page.as_uri()], capture_output=True, timeout=120, check=True)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 5000
    dom = subprocess.run([browser, *flags, "--dump-dom", page.as_uri()], capture_output=True,
                         text=True, timeout=120, check=True).stdout
    assert '<span id="total">9 findings</span>' in dom
    bars = dict(re.findall(r'class="bar" data-label="([^"]+)" data-count="(\d+)"', dom))
    assert bars == {"prompt-injection": "3", "hardcoded-secret": "1",
                    "ai-disclosure-bypass": "1", "unapproved-autonomous-action": "1",
                    "unsandboxed-subprocess": "1", "unprotected-vector-store-write": "1",
                    "unvalidated-llm-output": "1"}
    assert "<script>" not in dom.split("<body>", 1)[1]  # the file name stayed text
    assert "evil&lt;script&gt;.py" in dom and "Zq81kXw2pLm09Ab" not in dom
