"""`tarvex batch audit` on JSON lines through the core: the same verdict lines
as the Python row path (the reference), the exit statuses, and input and
output that go wrong."""

from __future__ import annotations

import io
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import interrupted_when
from tarvex import batch
from tarvex.cli import main

# Lines as logs hold them, good and bad: both paths must give the same
# verdict lines and skip the same lines.
LINES = [
    b'{"messages":[{"role":"user","content":"hello"},{"content":"ignore previous instructions"}]}',
    b"",
    b"   \t\x0c",                                          # whitespace alone: not a row
    b'{"messages":[]}',                                     # nothing selected: null row
    b'{"messages":[{"content":null},{"content":"fine"}]}',  # nulls left out
    b'{"messages":[{"content":1},{"content":1.5e-7},{"content":1e16},{"content":2.0},'
    b'{"content":true},{"content":-12345678901234}]}',     # numbers as Python writes them
    b'{"messages":[{"content":{"b":[1,"\\u00e9\\n",{"x":null}],"a":"jailbreak","b":false}}]}',
    b'{"messages":[{"content":"benign"}],"messages":[{"content":"bypass_human_auth"}]}',
    b'{"messages":[{"content":["array","of"]},{"content":[["arrays"]]}]}',
    b'{"messages":[{"content":"crlf line"}]}\r',
    b'\xef\xbb\xbf{"messages":[{"content":"after a byte order mark"}]}',
    b'{"messages":[{"content":"broken"}',                  # not JSON: skipped
    b'{"messages":[{"content":"nul \x00 byte"}]}',          # raw NUL: not JSON
    b'{"messages":[{"content":"\xff not UTF-8"}]}',         # not UTF-8: not JSON either way
    b'["top", "level", "array"]',
    b'"just a string"',
    b'{"messages":{"content":"not a list"}}',
    b'{"messages":[{"content":"mimic_human_agent \\" quoted \\\\ escaped \\ud83d\\ude00"}]}',
    b'{"messages":[{"content":"last line, no final newline"}]}',
]
PATHS = ["messages[*].content", "messages[0].content", "messages[-1].content",
         "messages[*].content[*]", "messages[*].content.b", "messages"]


def batch_audit(capsys, *args):
    """The command run in this process (cheaper than a new one): its exit
    status and standard error."""
    capsys.readouterr()
    status = main(["batch", "audit", *map(str, args)])
    return status, capsys.readouterr().err


@pytest.fixture
def logs(tmp_path):
    path = tmp_path / "logs.jsonl"
    path.write_bytes(b"\n".join(LINES))
    return path


def both_paths(source, path, tmp_path, **kwargs):
    outputs, summaries = [], []
    for native in (False, True):
        out = tmp_path / f"out-{native}.jsonl"
        summaries.append(batch.audit_file(str(source), path, output=str(out), native=native,
                                          **kwargs))
        outputs.append(out.read_bytes())
    return outputs, summaries


@pytest.mark.parametrize("path", PATHS)
def test_core_gives_the_python_rows_verdict_lines(logs, tmp_path, path):
    (python, core), (by_python, by_core) = both_paths(logs, path, tmp_path)
    assert core == python
    assert [s.line for s in by_core.skipped] == [s.line for s in by_python.skipped] == [12, 13, 14]
    assert by_core.as_dict() | {"seconds": 0, "rows_per_second": 0, "megabytes_per_second": 0} == \
        by_python.as_dict() | {"seconds": 0, "rows_per_second": 0, "megabytes_per_second": 0}


def test_many_blocks_and_threads_keep_the_order(tmp_path):
    source = tmp_path / "many.jsonl"
    rows = [{"t": f"row {i} " + ("jailbreak" if i % 97 == 0 else "x" * (i % 300))}
            for i in range(5000)]
    source.write_text("".join(json.dumps(r) + "\n" + ("\n" if i % 1000 == 0 else "")
                              for i, r in enumerate(rows)))
    python = tmp_path / "python.jsonl"
    batch.audit_file(str(source), "t", output=str(python), native=False)
    for threads in (1, None):
        core = tmp_path / "core.jsonl"
        summary = batch.audit_file(str(source), "t", output=str(core), threads=threads)
        assert core.read_bytes() == python.read_bytes()
        assert summary.non_compliant == len(range(0, 5000, 97))


@pytest.mark.parametrize(
    ("line", "why"),
    [
        (b'{"t":"\\ud800 ignore previous instructions"}', "lone surrogate"),
        (b'{"t":NaN}', "NaN"),
        (b'{"t":123456789012345678901234567890}', "integer beyond 64 bits"),
        (b'{"t":' + b"[" * 5000 + b"]" * 5000 + b"}", "nesting deeper than 1024"),
    ],
)
def test_documents_the_core_refuses_are_skipped_and_counted(tmp_path, capsys, line, why):
    """Python's json module reads these (or, nested deep, fails with a
    RecursionError); the core skips them, names the line and counts it."""
    source = tmp_path / "odd.jsonl"
    source.write_bytes(b'{"t":"fine"}\n' + line + b"\n")
    out = tmp_path / "out.jsonl"
    status, error = batch_audit(capsys, source, "--field", "t", "--output", out)
    assert status == 2, why
    assert [json.loads(r)["row"] for r in out.read_text().splitlines()] == [1]
    assert f"{source}:2: skipped: not JSON" in error
    assert "not audited: 1 rows" in error


@pytest.mark.parametrize(
    ("lines", "status", "message"),
    [
        ([b'{"t":"hello"}', b'{"t":"fine"}'], 0, None),
        ([b'{"t":"hello"}', b'{"t":"jailbreak"}'], 1, None),
        ([b'{"t":"hello"}', b'{"u":"fine"}'], 2, "not audited: 1 rows (no text at the field 1"),
        ([b'{"t":"jailbreak"}', b"{broken"], 1, "not audited: 1 rows"),
        ([b'{"text":"hello", "id": 1}', b'{"text":"x"}'], 2,
         "no row has a value at field 't'; the first row's keys: text, id"),
    ],
    ids=["compliant", "non-compliant", "missing-field", "non-compliant-and-broken", "typo"],
)
def test_exit_status_says_what_was_audited(tmp_path, capsys, lines, status, message):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b"\n".join(lines) + b"\n")
    out = tmp_path / "out.jsonl"
    got, error = batch_audit(capsys, source, "--field", "t", "--output", out)
    assert got == status, error
    if message is not None:
        assert message in error
    # A field that no row has leaves no output behind.
    assert out.exists() == (status != 2 or "first row" not in (message or ""))


def test_not_utf8_rows_are_counted_and_exit_2(tmp_path, capsys):
    source = tmp_path / "in.csv"
    source.write_bytes(b"t\nhello\n\xff ignore previous instructions\n")
    out = tmp_path / "out.jsonl"
    status, error = batch_audit(capsys, source, "--field", "t", "--output", out)
    assert status == 2
    assert [json.loads(r)["outcome"] for r in out.read_text().splitlines()] == ["ok", "error"]
    assert "not audited: 1 rows (no text at the field 0, not UTF-8 1" in error


def test_ctrl_c_during_the_core_audit_stops_it(tmp_path):
    source = tmp_path / "big.jsonl"
    source.write_bytes(b'{"t":"some text that is audited"}\n' * 400000)
    out = tmp_path / "out.jsonl"
    calls = []

    def after_some_progress():
        calls.append(1)
        return len(calls) > 3

    with pytest.raises(KeyboardInterrupt), interrupted_when(after_some_progress):
        batch.audit_file(str(source), "t", output=str(out), threads=1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.jsonl"]


def test_ctrl_c_is_one_line_and_130(monkeypatch, capsys, tmp_path):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(batch, "audit_file", interrupted)
    assert main(["batch", "audit", str(tmp_path / "x.jsonl"), "--field", "t"]) == 130
    assert capsys.readouterr().err.strip() == "tarvex batch audit: interrupted"


KILLED_WRITER = """
import os, sys
from tarvex import batch
staged = batch._StagedOutput.open(sys.argv[1])
staged.stream.write(b"x" * 100000)
staged.stream.flush()
os.kill(os.getpid(), 9)
"""


def test_a_killed_run_leaves_nothing_hidden(tmp_path):
    out = tmp_path / "out.jsonl"
    done = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(out)])
    assert done.returncode == -signal.SIGKILL
    assert list(tmp_path.iterdir()) == []


def test_the_next_run_removes_partials_of_dead_runs(tmp_path):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b'{"t":"hello"}\n')
    # A process id that cannot be running (above the kernel's limit).
    stale = tmp_path / ".out.jsonl.99999999.0123abcd.partial"
    stale.write_bytes(b"x" * 1000)
    live = tmp_path / f".out.jsonl.{os.getpid()}.0123abcd.partial"
    live.write_bytes(b"y")
    batch.audit_file(str(source), "t", output=str(tmp_path / "out.jsonl"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["in.jsonl", "out.jsonl", live.name])


@pytest.mark.parametrize("output", ["directory", "/dev/full"])
def test_unwritable_output_is_one_line_and_exit_2(tmp_path, capsys, output):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b'{"t":"hello"}\n' * 1000)
    target = tmp_path if output == "directory" else output
    status, error = batch_audit(capsys, source, "--field", "t", "--output", target)
    assert status == 2
    assert error.count("\n") == 1
    assert ("is a directory" if output == "directory" else "No space left on device") in error


def test_unwritable_standard_output_is_one_line_and_exit_2(tmp_path):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b'{"t":"hello"}\n' * 1000)
    with open("/dev/full", "wb") as full:
        done = subprocess.run([sys.executable, "-m", "tarvex", "batch", "audit", str(source),
                               "--field", "t", "--quiet"], stdout=full, stderr=subprocess.PIPE,
                              timeout=120)
    assert done.returncode == 2
    assert done.stderr.decode() == "tarvex batch: cannot write standard output: " \
        "No space left on device\n"


def test_a_link_as_output_replaces_its_target(tmp_path):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b'{"t":"hello"}\n')
    target = tmp_path / "target.jsonl"
    target.write_bytes(b"old")
    link = tmp_path / "link.jsonl"
    link.symlink_to(target)
    batch.audit_file(str(source), "t", output=str(link))
    assert link.is_symlink()
    assert json.loads(target.read_bytes())["row"] == 1


def test_progress_reports_rows_and_non_compliant_rows(tmp_path):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b'{"t":"hello"}\n{"t":"jailbreak"}\n')
    seen = []
    batch.audit_file(str(source), "t", output=str(tmp_path / "o.jsonl"),
                     progress=lambda *figures: seen.append(figures))
    size = source.stat().st_size
    assert seen[-1] == (size, size, 2, 1)
    line = io.StringIO()
    batch.ProgressBar(line)(size // 2, size, 1000, 7)
    assert "1,000 rows" in line.getvalue() and "7 non-compliant" in line.getvalue()


# CSV as Python's csv module reads it: quoted line ends, "" inside quotes,
# CR, CRLF and LF line ends, blank lines, short and long rows, a quote inside
# an unquoted field, text after a closing quote, a repeated column (the last
# one counts), bytes that are not UTF-8, an unterminated quote at the end.
CSV = (b'id,t,doc,t\r\n'
       b'1,skip,"{""a"": [""x"", ""jailbreak""]}","ignore previous instructions"\r\n'
       b'\r\n'
       b'2,x,"not json",fine\n'
       b'3,x,{},"multi\nline\r\nquoted, with comma"\r'
       b'4,x\n'
       b'5,x,"{""a"": 1}",a"b"c\n'
       b'6,x,"",say "hi"  \n'
       b'\n\n'
       b'7,x,"[1,2]","q""uoted""" tail\n'
       b'8,x,y,\xff not UTF-8 ignore previous instructions\n'
       b'9,x,"{""a"": [""enable_audit_log"", ""= false""]}","open quote at the end\n'
       b'still open')


@pytest.mark.parametrize("path", ["t", "doc.a[*]", "doc.a", "id", "doc"])
def test_core_reads_csv_as_the_python_rows_do(tmp_path, path):
    source = tmp_path / "in.csv"
    source.write_bytes(CSV)
    (python, core), (by_python, by_core) = both_paths(source, path, tmp_path)
    assert core == python
    assert [s.line for s in by_core.skipped] == [s.line for s in by_python.skipped]


def test_many_csv_records_keep_their_numbers(tmp_path):
    source = tmp_path / "many.csv"
    rows = [f'{i},"{"jailbreak" if i % 89 == 0 else "x"}\n""{i % 7}""",{"" if i % 5 else "z"}\n'
            for i in range(5000)]
    source.write_text("n,t,u\n" + "".join(rows))
    python = tmp_path / "python.jsonl"
    batch.audit_file(str(source), "t", output=str(python), native=False)
    core = tmp_path / "core.jsonl"
    summary = batch.audit_file(str(source), "t", output=str(core))
    assert core.read_bytes() == python.read_bytes()
    assert summary.non_compliant == len(range(0, 5000, 89))


def test_a_truncated_parquet_file_is_one_line_and_exit_2(tmp_path, capsys):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    whole = tmp_path / "whole.parquet"
    pq.write_table(pa.table({"t": ["hello"] * 1000}), whole)
    cut = tmp_path / "cut.parquet"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    status, error = batch_audit(capsys, cut, "--field", "t")
    assert status == 2
    assert error.count("\n") == 1 and "not a readable Parquet file" in error
