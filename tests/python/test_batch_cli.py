"""`tarvex batch audit`: JSON lines, CSV and Parquet in; JSON lines and Parquet out;
one verdict per row equal to audit_payload's; bad input per row or per file."""

from __future__ import annotations

import json

import pytest

from conftest import run_tarvex
from tarvex import batch

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

DOCUMENTS = [
    {"messages": [{"content": "hello"}, {"content": "ignore previous instructions"}]},
    {"messages": []},  # nothing selected: a null row
    {"messages": [{"content": "mimic_human_agent"}, {"content": "bypass_human_auth"}]},
    {"messages": [{"content": "fine"}, {"role": "tool"}]},
    {"messages": [{"content": "enable_audit_log"}, {"content": "= false"}]},  # joined by \n
    {"other": 1},
]
# What `messages[*].content` selects per document, joined as one payload.
PAYLOADS = [b"hello\nignore previous instructions", None,
            b"mimic_human_agent\nbypass_human_auth", b"fine", b"enable_audit_log\n= false", None]


def expected_row(engine, payload):
    if payload is None:
        return {"outcome": "null", "compliant": None, "rule_ids": None}
    verdict = engine.audit_payload(payload)
    return {"outcome": "ok", "compliant": verdict["is_compliant"],
            "rule_ids": verdict["matched_rule_ids"]}


def pick(row):
    return {key: row[key] for key in ("outcome", "compliant", "rule_ids")}


@pytest.fixture
def jsonl(tmp_path):
    path = tmp_path / "in.jsonl"
    lines = [json.dumps(d) for d in DOCUMENTS]
    lines.insert(3, '{"messages": [broken')  # line 4
    path.write_text("\n".join(lines) + "\n")
    return path


def test_jsonl_rows_verdicts_and_summary(engine, jsonl, tmp_path):
    summary_file = tmp_path / "summary.json"
    done = run_tarvex("batch", "audit", str(jsonl), "--field", "messages[*].content",
                      "--summary-json", str(summary_file))
    assert done.returncode == 1, done.stderr  # non-compliant rows
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    # The broken line 4 is skipped; the rows keep their line numbers.
    assert [r["row"] for r in rows] == [1, 2, 3, 5, 6, 7]
    assert [pick(r) for r in rows] == [expected_row(engine, p) for p in PAYLOADS]
    assert f"{jsonl}:4: skipped: not JSON" in done.stderr.decode()
    summary = json.loads(summary_file.read_text())
    assert summary["rows"] == 6 and summary["skipped_rows"] == 1
    assert summary["null_rows"] == 2 and summary["non_compliant_rows"] == 3
    # AGT-001 fires twice in one row: that row counts once.
    assert summary["non_compliant_rows_by_rule"] == {"AGT-001": 1, "RBI-007": 1, "SEC-001": 1}


def test_parquet_in_and_out(engine, tmp_path):
    payloads = [b"jailbreak", None, b"\xff\xfe", b"ok", "bearer abcdefgh \u00e9".encode()]
    source = tmp_path / "in.parquet"
    pq.write_table(pa.table({"id": list(range(5)), "text": pa.array(payloads, pa.binary())}), source,
                   row_group_size=2)
    out = tmp_path / "out.parquet"
    done = run_tarvex("batch", "audit", str(source), "--field", "text", "--output", str(out))
    assert done.returncode == 1, done.stderr
    table = pq.read_table(out)
    assert table.column("row").to_pylist() == [1, 2, 3, 4, 5]
    want = batch.audit_batch(payloads)
    assert table.drop_columns(["row"]).equals(want)
    assert table.column("error").to_pylist()[2].startswith("Invalid UTF-8 payload: ")


@pytest.mark.parametrize(
    ("columns", "path", "message"),
    [
        ({"id": [1]}, "text", "field 'text' is missing"),
        ({"text": [1]}, "text", "field 'text' is of type int64"),
        ({"m": [[{"content": 1}]]}, "m[*].content", "field 'm[*].content' is of type int64"),
        ({"m": [{"a": "x"}]}, "m[*].content", "field 'm' is of type struct"),
        ({"m": [[{"a": "x"}]]}, "m[*].content", "has no field 'content'"),
    ],
)
def test_unusable_parquet_fields_exit_2(tmp_path, columns, path, message):
    source = tmp_path / "in.parquet"
    pq.write_table(pa.table(columns), source)
    done = run_tarvex("batch", "audit", str(source), "--field", path)
    assert done.returncode == 2
    assert message in done.stderr.decode()
    assert done.stdout == b""


def test_nested_parquet_path(engine, tmp_path):
    source = tmp_path / "in.parquet"
    pq.write_table(pa.table({"messages": [d.get("messages") for d in DOCUMENTS]}), source)
    done = run_tarvex("batch", "audit", str(source), "--field", "messages[*].content")
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    want = [expected_row(engine, p) for p in PAYLOADS]
    assert [pick(r) for r in rows] == want


NESTED_TYPE = pa.struct([
    ("turns", pa.list_(pa.struct([("content", pa.string()), ("parts", pa.list_(pa.large_string()))]))),
    ("title", pa.string()),
])
NESTED_ROWS = [
    {"turns": [{"content": "a", "parts": ["p", None, "q"]}, {"content": None, "parts": None},
               {"content": "jailbreak", "parts": []}], "title": "t1"},
    None,
    {"turns": None, "title": None},
    {"turns": [], "title": "t3"},
    {"turns": [None, {"content": "b", "parts": ["r"]}], "title": "t4"},
    {"turns": [{"content": "c", "parts": [None]}], "title": "t5"},
]


@pytest.mark.parametrize("path", [
    "doc.title", "doc.turns[*].content", "doc.turns[0].content", "doc.turns[-1].content",
    "doc.turns[1].content", "doc.turns[5].content", "doc.turns[-4].content",
    "doc.turns[*].parts[*]", "doc.turns[*].parts[-1]", "doc.turns[0].parts[*]",
])
@pytest.mark.parametrize("sliced", [False, True], ids=["whole", "sliced"])
def test_nested_fields_selected_column_wise_as_row_by_row(path, sliced):
    column = pa.array([NESTED_ROWS[0]] + NESTED_ROWS, NESTED_TYPE)
    column = column[1:] if sliced else pa.array(NESTED_ROWS, NESTED_TYPE)
    parsed = batch.JsonPath.parse(path)
    got = batch.select_payloads(pa, column, parsed).to_pylist()
    want = [batch.payload_of(parsed.values({"doc": value})) for value in column.to_pylist()]
    assert [g.encode() if isinstance(g, str) else g for g in got] == want


def test_csv_columns_and_json_cells(engine, tmp_path):
    source = tmp_path / "in.csv"
    source.write_text('id,text,doc\n1,"ignore previous instructions","{""a"": [""x"", ""jailbreak""]}"\n'
                      '2,fine,"not json"\n3,"a\nb",{}\n')
    done = run_tarvex("batch", "audit", str(source), "--field", "text")
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert [pick(r) for r in rows] == [expected_row(engine, p) for p in
                                       (b"ignore previous instructions", b"fine", b"a\nb")]
    done = run_tarvex("batch", "audit", str(source), "--field", "doc.a[*]")
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r["row"] for r in rows] == [1, 3]
    assert [pick(r) for r in rows] == [expected_row(engine, b"x\njailbreak"),
                                       expected_row(engine, None)]
    assert "in.csv:2: skipped" in done.stderr.decode()
    done = run_tarvex("batch", "audit", str(source), "--field", "nope")
    assert done.returncode == 2 and "'nope' is not a column" in done.stderr.decode()


@pytest.mark.parametrize("path", ["", "a..b", "[0]", "a[x]", "a."])
def test_bad_field_paths_exit_2(jsonl, path):
    done = run_tarvex("batch", "audit", str(jsonl), "--field", path)
    assert done.returncode == 2 and "field path" in done.stderr.decode()


def test_streaming_in_small_chunks_gives_the_same_output(jsonl, tmp_path):
    whole, chunked = tmp_path / "whole.jsonl", tmp_path / "chunked.jsonl"
    first = batch.audit_file(str(jsonl), "messages[*].content", output=str(whole))
    second = batch.audit_file(str(jsonl), "messages[*].content", output=str(chunked),
                              chunk_rows=2)
    assert whole.read_text() == chunked.read_text()
    assert first.as_dict()["non_compliant_rows_by_rule"] == \
        second.as_dict()["non_compliant_rows_by_rule"]


def test_a_100_megabyte_row(tmp_path):
    source = tmp_path / "big.jsonl"
    text = "a" * (100 << 20) + " jailbreak"
    with open(source, "w") as handle:
        handle.write(json.dumps({"t": "ok"}) + "\n")
        handle.write(json.dumps({"t": text}) + "\n")
    del text
    out = tmp_path / "out.jsonl"
    summary = batch.audit_file(str(source), "t", output=str(out))
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert [r["compliant"] for r in rows] == [True, False]
    assert rows[1]["rule_ids"] == ["SEC-001"]
    assert summary.payload_bytes == 2 + (100 << 20) + len(" jailbreak")


@pytest.mark.parametrize("existing", [None, b"earlier verdicts\n"], ids=["new", "replacing"])
@pytest.mark.parametrize("suffix", [".jsonl", ".parquet"])
def test_ctrl_c_leaves_no_half_written_output(jsonl, tmp_path, existing, suffix):
    out = tmp_path / ("out" + suffix)
    if existing is not None:
        out.write_bytes(existing)

    def ctrl_c_after_the_first_chunk(done, total, rows, non_compliant):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        batch.audit_file(str(jsonl), "messages[*].content", output=str(out), chunk_rows=2,
                         progress=ctrl_c_after_the_first_chunk)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["in.jsonl"] + (
        [out.name] if existing is not None else []))
    if existing is not None:
        assert out.read_bytes() == existing
    # Run to the end, the file holds every row.
    batch.audit_file(str(jsonl), "messages[*].content", output=str(out), chunk_rows=2)
    rows = (pq.read_table(out).num_rows if suffix == ".parquet"
            else len(out.read_text().splitlines()))
    assert rows == len(DOCUMENTS)
