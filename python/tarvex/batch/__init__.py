"""Batch audits: many payloads in one call, and whole files of stored traffic.

:func:`audit_batch` audits a sequence of ``bytes`` (``None`` for a null row)
or an Arrow binary/string array, chunked array or stream (anything exporting
``__arrow_c_array__`` or ``__arrow_c_stream__``: pyarrow, polars, ...) on
every core, with the interpreter lock released, and returns one verdict per
row in input order, as columns:

========== ============ ====================================================
column     type         meaning
========== ============ ====================================================
outcome    str          ``"ok"``, ``"null"`` (a null row) or ``"error"``
compliant  bool         null unless outcome is ``"ok"``
gate_mask  uint8        bit *i* set when audit gate *i* fired
risk_score float        as ``audit_payload`` reports it
risk_level str          as ``audit_payload`` reports it
rule_ids   list[str]    as ``audit_payload``'s ``matched_rule_ids`` (repeats kept)
error      str          ``audit_payload``'s ValueError message for rows that
                        are not UTF-8, else null
========== ============ ====================================================

With pyarrow installed (``pip install 'tarvex[arrow]'``) the result is a
``pyarrow.Table`` imported without a copy; without it, a dict of lists.

:func:`audit_file` is the ``tarvex batch audit`` command's engine: it streams
a JSON-lines, CSV or Parquet file in bounded memory, selects each row's text
with a JSON path such as ``messages[*].content`` and writes the verdicts to
JSON lines or Parquet.

The same verdicts over Spark and Dask DataFrames are the modules of this
package, ``tarvex.batch.spark`` and ``tarvex.batch.dask`` (importable as
``tarvex.spark`` and ``tarvex.dask`` too).
"""

from __future__ import annotations

import csv
import io
import json
import os
import re
import secrets
import sys
import time
from collections import Counter
from contextlib import suppress
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any, Callable, Iterable, Iterator, Sequence

from tarvex import _native
from tarvex.errors import TarvexError

if TYPE_CHECKING:
    import pyarrow

COLUMNS = ("outcome", "compliant", "gate_mask", "risk_score", "risk_level", "rule_ids", "error")

# Rows and bytes handed to one native call while streaming a file: bounds the
# memory a file of any size needs, while keeping every core busy.
CHUNK_ROWS = 65536
CHUNK_BYTES = 64 << 20

INPUT_FORMATS = ("jsonl", "csv", "parquet")
OUTPUT_FORMATS = ("jsonl", "parquet")


class BatchInputError(TarvexError):
    """Input the batch command cannot use at all (exit 2): a missing file, a
    Parquet field that is absent or not text, an unknown format."""


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        return None
    return pyarrow


def require_pyarrow(what: str) -> Any:
    pa = _pyarrow()
    if pa is None:
        raise ImportError(f"{what} needs pyarrow: pip install 'tarvex[arrow]'", name="pyarrow")
    return pa


class _Capsules:
    """One exported struct array, handed to pyarrow's PyCapsule import."""

    def __init__(self, pair: tuple[object, object]) -> None:
        self._pair: tuple[object, object] | None = pair

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        pair, self._pair = self._pair, None
        if pair is None:
            raise RuntimeError("verdict columns can be imported once")
        return pair


def audit_batch(payloads: Any, *, threads: int | None = None, arrow: bool | None = None) -> Any:
    """Audit every payload; verdict columns in input order (see the module help).

    ``threads`` caps the worker threads (default: every core). ``arrow``
    forces the result type: True a pyarrow Table, False a dict of lists,
    None (default) a Table when pyarrow is installed.
    """
    if arrow is None:
        arrow = _pyarrow() is not None
    pa = require_pyarrow("audit_batch(arrow=True)") if arrow else None
    chunks = _native.audit_batch(payloads, threads=threads or 0, arrow=arrow)
    if pa is not None:
        batches = [pa.record_batch(_Capsules(pair)) for pair in chunks]
        if not batches:
            return verdict_schema(pa).empty_table()
        return pa.Table.from_batches(batches)
    merged: dict[str, list[Any]] = {name: [] for name in COLUMNS}
    for chunk in chunks:
        for name in COLUMNS:
            merged[name].extend(chunk[name])
    return merged


def audit_record_batch(payloads: Any, *, threads: int | None = None) -> "pyarrow.RecordBatch":
    """The verdicts of one Arrow array (or chunked array) as one RecordBatch,
    for per-batch callers such as Spark's mapInArrow and Dask partitions."""
    pa = require_pyarrow("audit_record_batch()")
    if isinstance(payloads, pa.ChunkedArray):
        payloads = payloads.combine_chunks()
    (pair,) = _native.audit_batch(payloads, threads=threads or 0, arrow=True)
    return pa.record_batch(_Capsules(pair))


def verdict_schema(pa: Any) -> "pyarrow.Schema":
    """The verdict columns' schema (32-bit offsets, as batches of ordinary size have)."""
    return pa.schema([
        pa.field("outcome", pa.string(), nullable=False),
        pa.field("compliant", pa.bool_()),
        pa.field("gate_mask", pa.uint8()),
        pa.field("risk_score", pa.float64()),
        pa.field("risk_level", pa.string()),
        pa.field("rule_ids", pa.list_(pa.field("item", pa.string(), nullable=False))),
        pa.field("error", pa.string()),
    ])


# --- JSON paths ---

_STEP = re.compile(r"""
    (?P<name>[^.\[\]]+)        # a key
  | \[(?P<index>\*|-?\d+)\]   # [*] or [n]
  | \[["'](?P<quoted>[^"']*)["']\]  # ["key with . or []"]
  | (?P<dot>\.)
""", re.VERBOSE)


@dataclass(frozen=True)
class JsonPath:
    """A path such as ``messages[*].content``: keys, ``[n]`` and ``[*]`` steps."""

    text: str
    steps: tuple[str | int | None, ...]  # a key, an index, or None for [*]

    @classmethod
    def parse(cls, text: str) -> "JsonPath":
        steps: list[str | int | None] = []
        position = 0
        expect_key = True
        while position < len(text):
            match = _STEP.match(text, position)
            if match is None or (match["dot"] and expect_key):
                raise BatchInputError(f"bad field path {text!r} at character {position + 1}")
            if match["name"] is not None:
                if not expect_key:
                    raise BatchInputError(f"bad field path {text!r} at character {position + 1}")
                steps.append(match["name"])
            elif match["quoted"] is not None:
                steps.append(match["quoted"])
            elif match["index"] is not None:
                steps.append(None if match["index"] == "*" else int(match["index"]))
            expect_key = bool(match["dot"])
            position = match.end()
        if not steps or expect_key and text.endswith("."):
            raise BatchInputError(f"bad field path {text!r}")
        if not isinstance(steps[0], str):
            raise BatchInputError(f"field path {text!r} must start with a field name")
        return cls(text, tuple(steps))

    @property
    def column(self) -> str:
        first = self.steps[0]
        assert isinstance(first, str)
        return first

    @property
    def is_plain(self) -> bool:
        return len(self.steps) == 1

    def values(self, document: Any) -> list[Any]:
        """Every value the path reaches in `document` (missing steps reach nothing)."""
        current = [document]
        for step in self.steps:
            following: list[Any] = []
            for value in current:
                if isinstance(step, str):
                    if isinstance(value, dict) and step in value:
                        following.append(value[step])
                elif isinstance(value, list):
                    if step is None:
                        following.extend(value)
                    elif -len(value) <= step < len(value):
                        following.append(value[step])
            current = following
        return current


def payload_of(values: Iterable[Any]) -> bytes | None:
    """The one payload of a row: its texts joined by newlines; None when the
    path reached no value (a null row). Non-text values are audited as JSON."""
    parts: list[bytes] = []
    for value in values:
        if value is None:
            continue
        if isinstance(value, bytes):
            parts.append(value)
        elif isinstance(value, str):
            parts.append(value.encode("utf-8", "surrogatepass"))
        else:
            parts.append(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode())
    if not parts:
        return None
    return b"\n".join(parts)


# --- readers: each yields (rows, payloads, skipped) chunks ---


@dataclass
class Chunk:
    rows: list[int]                  # 1-based position of each row in the input
    payloads: Any                    # list of bytes/None, or an Arrow array
    position: int = 0                # input bytes consumed so far (for progress)


@dataclass
class Skipped:
    line: int
    reason: str


def _chunked(rows_in: Iterator[tuple[int, bytes | None]], handle: IO[bytes],
             chunk_rows: int, chunk_bytes: int) -> Iterator[Chunk]:
    """(row number, payload) pairs gathered into chunks of at most `chunk_rows`
    rows or about `chunk_bytes` bytes of payload."""
    rows: list[int] = []
    payloads: list[bytes | None] = []
    size = 0
    for number, payload in rows_in:
        rows.append(number)
        payloads.append(payload)
        size += len(payload or b"")
        if len(rows) >= chunk_rows or size >= chunk_bytes:
            yield Chunk(rows, payloads, handle.tell())
            rows, payloads, size = [], [], 0
    if rows:
        yield Chunk(rows, payloads, handle.tell())


def _read_jsonl(handle: IO[bytes], path: JsonPath, skipped: list[Skipped],
                chunk_rows: int, chunk_bytes: int) -> Iterator[Chunk]:
    def rows() -> Iterator[tuple[int, bytes | None]]:
        for number, line in enumerate(handle, start=1):
            if not line.strip():
                continue
            try:
                document = json.loads(line)
            except ValueError as error:
                skipped.append(Skipped(number, f"not JSON ({error})"))
                continue
            yield number, payload_of(path.values(document))

    yield from _chunked(rows(), handle, chunk_rows, chunk_bytes)


def _read_csv(handle: IO[bytes], path: JsonPath, skipped: list[Skipped],
              chunk_rows: int, chunk_bytes: int) -> Iterator[Chunk]:
    text = io.TextIOWrapper(handle, encoding="utf-8", errors="surrogateescape", newline="")
    csv.field_size_limit(sys.maxsize)
    reader = csv.DictReader(text)
    if reader.fieldnames is None or path.column not in reader.fieldnames:
        raise BatchInputError(f"field {path.column!r} is not a column of the CSV file")
    rest = JsonPath(path.text, path.steps[1:]) if not path.is_plain else None

    def rows() -> Iterator[tuple[int, bytes | None]]:
        for number, record in enumerate(reader, start=1):
            cell = record.get(path.column)
            if cell is None:
                payload = None
            elif rest is None:
                payload = cell.encode("utf-8", "surrogateescape")
            else:
                try:
                    payload = payload_of(rest.values(json.loads(cell)))
                except ValueError as error:
                    reason = f"field {path.column!r} is not JSON ({error})"
                    skipped.append(Skipped(number, reason))
                    continue
            yield number, payload

    yield from _chunked(rows(), handle, chunk_rows, chunk_bytes)


def _arrow_text(pa: Any, type_: Any) -> bool:
    types = pa.types
    checks = [types.is_string, types.is_large_string, types.is_binary, types.is_large_binary]
    checks += [getattr(types, "is_string_view", None), getattr(types, "is_binary_view", None)]
    return any(check is not None and check(type_) for check in checks)


def _check_parquet_path(pa: Any, schema: Any, path: JsonPath) -> None:
    """Exit-2 errors for a path the Parquet file's schema cannot satisfy."""
    if path.column not in schema.names:
        raise BatchInputError(f"field {path.column!r} is missing from the Parquet file")
    type_ = schema.field(path.column).type
    walked = path.column
    for step in path.steps[1:]:
        if isinstance(step, str):
            if not pa.types.is_struct(type_) or type_.get_field_index(step) < 0:
                raise BatchInputError(f"field {walked!r} (type {type_}) has no field {step!r}")
            type_ = type_.field(step).type
            walked += f".{step}"
        else:
            if not (pa.types.is_list(type_) or pa.types.is_large_list(type_)):
                raise BatchInputError(f"field {walked!r} is of type {type_}, not a list")
            type_ = type_.value_type
            walked += "[*]" if step is None else f"[{step}]"
    if not _arrow_text(pa, type_):
        raise BatchInputError(f"field {path.text!r} is of type {type_}, not string or binary")


def _read_parquet(file: str, path: JsonPath, skipped: list[Skipped],
                  chunk_rows: int, chunk_bytes: int) -> Iterator[Chunk]:
    pa = require_pyarrow("reading Parquet")
    import pyarrow.parquet as pq

    try:
        parquet = pq.ParquetFile(file)
    except (OSError, pa.ArrowException) as error:
        raise BatchInputError(f"{file}: not a readable Parquet file ({error})") from error
    _check_parquet_path(pa, parquet.schema_arrow, path)
    total = parquet.metadata.num_rows or 1
    size = os.path.getsize(file)
    done = 0
    for record_batch in parquet.iter_batches(batch_size=chunk_rows, columns=[path.column]):
        column = record_batch.column(0)
        rows = list(range(done + 1, done + len(column) + 1))
        done += len(column)
        # Read in place by the native call; a nested path is selected column-wise.
        payloads: Any = column if path.is_plain else select_payloads(pa, column, path)
        yield Chunk(rows, payloads, size * done // total)


def select_payloads(pa: Any, column: Any, path: JsonPath) -> Any:
    """The payload of each row of an Arrow `column` under `path` (whose first
    step names the column), as ``payload_of(path.values(...))`` gives it row by
    row, computed on whole columns: struct steps take the field, ``[n]`` the
    n-th element, ``[*]`` every element; a row's texts are joined by newlines,
    and a row with none is null. The schema was checked beforehand."""
    import pyarrow.compute as pc

    values = column
    # Row r owns values[bounds[r]:bounds[r + 1]]; None while that is values[r].
    bounds: Any = None
    for step in path.steps[1:]:
        if isinstance(step, str):
            values = pc.struct_field(values, [step])  # null under a null struct
            continue
        lengths = pc.fill_null(pc.list_value_length(values), 0).cast(pa.int64())
        # Where each list's elements start among the flattened elements.
        ends = pc.cumulative_sum(lengths)
        starts = pc.subtract(ends, lengths)
        flat = pc.list_flatten(values)  # null lists give no elements
        if step is None:
            if bounds is None:
                bounds = pa.concat_arrays([pa.array([0], pa.int64()), ends])
            else:
                prefix = pa.concat_arrays([pa.array([0], pa.int64()), ends])
                bounds = pc.take(prefix, bounds)
            values = flat
        else:
            index = pc.add(lengths, step) if step < 0 else pa.array([step] * len(lengths), pa.int64())
            inside = pc.and_(pc.greater_equal(index, 0), pc.less(index, lengths))
            at = pc.if_else(inside, pc.add(starts, index), pa.scalar(None, pa.int64()))
            values = pc.take(flat, at)
    if pa.types.is_string_view(values.type) or pa.types.is_binary_view(values.type):
        values = values.cast(pa.large_string() if pa.types.is_string_view(values.type)
                             else pa.large_binary())
    if bounds is None:
        return values
    # Drop the nulls, then join each row's texts; a row left with none is null.
    present = pc.is_valid(values)
    kept = pc.cumulative_sum(present.cast(pa.int64()))
    kept_before = pa.concat_arrays([pa.array([0], pa.int64()), kept])
    row_bounds = pc.take(kept_before, bounds)
    texts = pc.filter(values, present)
    lists = pa.LargeListArray.from_arrays(row_bounds, texts)
    counts = pc.list_value_length(lists)
    text_type = pa.types.is_string(texts.type) or pa.types.is_large_string(texts.type)
    joined = pc.binary_join(lists, pa.scalar("\n" if text_type else b"\n", texts.type))
    return pc.if_else(pc.greater(counts, 0), joined, pa.scalar(None, joined.type))


# --- writers ---


class _JsonLinesWriter:
    def __init__(self, out: IO[str]) -> None:
        self._out = out

    def write(self, rows: list[int], verdicts: dict[str, list[Any]]) -> None:
        columns = [verdicts[name] for name in COLUMNS]
        for index, row in enumerate(rows):
            record: dict[str, Any] = {"row": row}
            for name, column in zip(COLUMNS, columns):
                record[name] = column[index]
            self._out.write(json.dumps(record, separators=(",", ":")) + "\n")

    def close(self) -> None:
        self._out.flush()


class _ParquetWriter:
    def __init__(self, file: str | IO[bytes]) -> None:
        pa = require_pyarrow("writing Parquet")
        import pyarrow.parquet as pq

        self._pa = pa
        self._schema = pa.schema([pa.field("row", pa.int64(), nullable=False)]).append(
            verdict_schema(pa).field(0))
        for name in COLUMNS[1:]:
            self._schema = self._schema.append(verdict_schema(pa).field(name))
        self._writer = pq.ParquetWriter(file, self._schema)

    def write(self, rows: list[int], verdicts: Any) -> None:
        pa = self._pa
        table = verdicts if isinstance(verdicts, pa.Table) else pa.table(verdicts)
        table = table.add_column(0, "row", pa.array(rows, pa.int64()))
        self._writer.write_table(table.cast(self._schema))

    def close(self) -> None:
        self._writer.close()


# --- the command's run ---


@dataclass
class Summary:
    rows: int = 0
    compliant: int = 0
    non_compliant: int = 0
    null_rows: int = 0
    error_rows: int = 0
    skipped: list[Skipped] = field(default_factory=list)
    by_rule: Counter = field(default_factory=Counter)
    payload_bytes: int = 0
    seconds: float = 0.0

    def add(self, verdicts: dict[str, list[Any]], payload_bytes: int) -> None:
        self.rows += len(verdicts["outcome"])
        self.payload_bytes += payload_bytes
        for outcome, compliant, rule_ids in zip(verdicts["outcome"], verdicts["compliant"],
                                                verdicts["rule_ids"]):
            if outcome == "null":
                self.null_rows += 1
            elif outcome == "error":
                self.error_rows += 1
            elif compliant:
                self.compliant += 1
            else:
                self.non_compliant += 1
                self.by_rule.update(set(rule_ids))

    @property
    def not_audited(self) -> int:
        """Rows that got no verdict of the audit: not UTF-8 ("error"), no
        text at the field ("null"), or not readable at all (skipped)."""
        return self.error_rows + self.null_rows + len(self.skipped)

    def as_dict(self) -> dict[str, Any]:
        seconds = max(self.seconds, 1e-9)
        return {
            "rows": self.rows,
            "compliant_rows": self.compliant,
            "non_compliant_rows": self.non_compliant,
            "non_compliant_rows_by_rule": dict(sorted(self.by_rule.items())),
            "null_rows": self.null_rows,
            "error_rows": self.error_rows,
            "skipped_rows": len(self.skipped),
            "not_audited_rows": self.not_audited,
            "payload_bytes": self.payload_bytes,
            "seconds": round(self.seconds, 3),
            "rows_per_second": round(self.rows / seconds),
            "megabytes_per_second": round(self.payload_bytes / seconds / 1e6, 1),
        }

    def render(self) -> str:
        d = self.as_dict()
        lines = [
            f"rows: {d['rows']} (compliant {d['compliant_rows']}, non-compliant "
            f"{d['non_compliant_rows']}, null {d['null_rows']}, not UTF-8 {d['error_rows']}, "
            f"skipped {d['skipped_rows']})",
        ]
        if self.not_audited:
            lines.append(f"not audited: {self.not_audited} rows (no text at the field "
                         f"{self.null_rows}, not UTF-8 {self.error_rows}, unreadable "
                         f"{len(self.skipped)})")
        for rule, count in d["non_compliant_rows_by_rule"].items():
            lines.append(f"  {rule}: {count} rows")
        lines.append(f"throughput: {d['rows_per_second']} rows/s, "
                     f"{d['megabytes_per_second']} MB/s over {d['seconds']} s")
        return "\n".join(lines)


def detect_format(file: str, given: str | None) -> str:
    if given:
        return given
    name = file.lower()
    if name.endswith(".parquet") or name.endswith(".pq"):
        return "parquet"
    if name.endswith(".csv"):
        return "csv"
    if name.endswith((".jsonl", ".ndjson", ".json")):
        return "jsonl"
    raise BatchInputError(f"{file}: cannot tell the input format from its name; give --format")


def _payload_bytes(payloads: Any) -> int:
    if isinstance(payloads, list):
        return sum(len(p) for p in payloads if p is not None)
    import pyarrow.compute as pc

    return int(pc.sum(pc.binary_length(payloads)).as_py() or 0)


def audit_file(file: str, field_path: str, *, output: str | None = None,
               input_format: str | None = None, output_format: str | None = None,
               threads: int | None = None, stdout: IO[str] | None = None,
               progress: Callable[[int, int, int, int], None] | None = None,
               chunk_rows: int = CHUNK_ROWS, chunk_bytes: int = CHUNK_BYTES,
               native: bool | None = None) -> Summary:
    """Audit the text at `field_path` of every row of `file` and write the verdicts.

    Output goes to `output` (Parquet when its name ends in .parquet or
    `output_format` says so, JSON lines otherwise) or, without one, as JSON
    lines to `stdout`. `progress(bytes_done, bytes_total, rows,
    non_compliant_rows)` is called as the work goes on. Raises
    BatchInputError for input that cannot be used.

    JSON lines in and out are read, audited and written by the core on
    every core (``native``, the default when `stdout` is the process's own);
    ``native=False`` takes the rows through Python in chunks of `chunk_rows`
    rows or about `chunk_bytes` bytes, which Parquet and Parquet output
    always do. Both give the same verdict lines; CSV in the core is read as
    Python's csv module reads it (the "excel" dialect).
    """
    path = JsonPath.parse(field_path)
    kind = detect_format(file, input_format)
    if kind not in INPUT_FORMATS:
        raise BatchInputError(f"unknown input format {kind!r}")
    if not os.path.isfile(file):
        raise BatchInputError(f"{file}: no such file")
    total = os.path.getsize(file)
    out_kind = output_format or ("parquet" if output and output.lower().endswith(".parquet")
                                 else "jsonl")
    if out_kind not in OUTPUT_FORMATS:
        raise BatchInputError(f"unknown output format {out_kind!r}")

    if native is None:
        native = stdout is None and (output is not None or _has_descriptor(sys.stdout))
    if native and kind in ("jsonl", "csv") and out_kind == "jsonl":
        return _audit_json_lines(file, kind, path, output, threads, progress, total)

    summary = Summary()
    started = time.perf_counter()
    handle: IO[bytes] | None = None
    out_text: io.TextIOWrapper | None = None
    writer: Any = None
    staged: _StagedOutput | None = None
    finished = False
    try:
        if kind == "parquet":
            chunks = _read_parquet(file, path, summary.skipped, chunk_rows, chunk_bytes)
        else:
            handle = open(file, "rb")
            reader = _read_jsonl if kind == "jsonl" else _read_csv
            chunks = reader(handle, path, summary.skipped, chunk_rows, chunk_bytes)
        first = next(chunks, None)  # input errors surface before any output is made
        if out_kind == "parquet" and output is None:
            raise BatchInputError("Parquet output needs --output FILE")
        staged = _StagedOutput.open(output) if output is not None else None
        if out_kind == "parquet":
            assert output is not None
            writer = _ParquetWriter(staged.stream if staged is not None else output)
        else:
            if staged is not None:
                out_text = io.TextIOWrapper(staged.stream, encoding="utf-8", write_through=False)
            writer = _JsonLinesWriter(out_text or stdout or sys.stdout)
        as_arrow = out_kind == "parquet"
        pending = [first] if first is not None else []
        for chunk in _chain(pending, chunks):
            verdicts = audit_batch(chunk.payloads, threads=threads, arrow=as_arrow)
            lists = verdicts if isinstance(verdicts, dict) else {
                name: verdicts.column(name).to_pylist() for name in
                ("outcome", "compliant", "rule_ids")}
            summary.add(lists, _payload_bytes(chunk.payloads))
            writer.write(chunk.rows, verdicts)
            if progress is not None:
                progress(chunk.position, total, summary.rows, summary.non_compliant)
        writer.close()
        if out_text is not None:
            out_text.flush()
        check_field_found(file, kind, path, summary)
        finished = True
    finally:
        try:
            if writer is not None and not finished:
                with suppress(Exception):
                    writer.close()
            if out_text is not None:
                # The staged stream is the staged output's to close.
                with suppress(OSError, ValueError):
                    out_text.detach()
            if handle is not None:
                handle.close()
        finally:
            if staged is not None:
                if finished:
                    staged.commit()
                else:
                    staged.discard()
    summary.seconds = time.perf_counter() - started
    return summary


def _has_descriptor(stream: Any) -> bool:
    """Whether `stream` writes to a file descriptor the core can write to."""
    try:
        stream.fileno()
    except (AttributeError, OSError, ValueError):
        return False
    return True


def _csv_column(file: str, path: JsonPath) -> int:
    """The index of the CSV file's column that `path` starts with (its last
    one, when the header repeats it, as csv.DictReader reads a row)."""
    with open(file, "rb") as handle:
        text = io.TextIOWrapper(handle, encoding="utf-8", errors="surrogateescape", newline="")
        csv.field_size_limit(sys.maxsize)
        header = next(csv.reader(text), None)
    if header is None or path.column not in header:
        raise BatchInputError(f"field {path.column!r} is not a column of the CSV file")
    return len(header) - 1 - header[::-1].index(path.column)


def _audit_json_lines(file: str, kind: str, path: JsonPath, output: str | None,
                      threads: int | None, progress: Callable[[int, int, int, int], None] | None,
                      total: int) -> Summary:
    """audit_file() for JSON lines or CSV in and JSON lines out, done by the core."""
    steps: list[Any] = list(path.steps)
    csv_options: dict[str, Any] = {}
    if kind == "csv":
        csv_options = {"csv_column": _csv_column(file, path), "csv_column_name": path.column}
        steps = steps[1:]
    summary = Summary()
    started = time.perf_counter()
    staged: _StagedOutput | None = None
    finished = False
    report = None
    if progress is not None:
        def report(done: int, rows: int, non_compliant: int) -> None:
            progress(done, total, rows, non_compliant)
    try:
        with open(file, "rb") as handle:
            if output is not None:
                staged = _StagedOutput.open(output)
                out_fd = staged.stream.fileno()
            else:
                sys.stdout.flush()
                out_fd = sys.stdout.fileno()
            totals = _native.audit_json_lines(
                handle.fileno(), out_fd, steps, threads=threads or 0, progress=report,
                **csv_options)
        summary.rows = totals["rows"]
        summary.compliant = totals["compliant"]
        summary.non_compliant = totals["non_compliant"]
        summary.null_rows = totals["null_rows"]
        summary.error_rows = totals["error_rows"]
        summary.payload_bytes = totals["payload_bytes"]
        summary.by_rule.update(totals["non_compliant_by_rule"])
        summary.skipped.extend(Skipped(line, reason) for line, reason in totals["skipped"])
        if progress is not None:
            progress(total, total, summary.rows, summary.non_compliant)
        check_field_found(file, kind, path, summary)
        finished = True
    finally:
        if staged is not None:
            if finished:
                staged.commit()
            else:
                staged.discard()
    summary.seconds = time.perf_counter() - started
    return summary


def check_field_found(file: str, kind: str, path: JsonPath, summary: Summary) -> None:
    """A path that reached a value in no row at all is a mistake in the
    command (a typo), not a file of empty rows: exit 2, naming the path and
    the keys the first row has."""
    if summary.rows == 0 or summary.null_rows < summary.rows:
        return
    keys = first_row_keys(file, kind)
    shown = ", ".join(keys) if keys else "none"
    raise BatchInputError(f"no row has a value at field {path.text!r}; "
                          f"the first row's keys: {shown}")


def first_row_keys(file: str, kind: str) -> list[str]:
    """The keys of the first row of a JSON-lines file (its object's keys) or
    the header of a CSV file, for messages."""
    with open(file, "rb") as handle:
        if kind == "csv":
            text = io.TextIOWrapper(handle, encoding="utf-8", errors="replace", newline="")
            return next(csv.reader(text), [])
        for line in handle:
            if line.strip():
                try:
                    document = json.loads(line)
                except (ValueError, RecursionError):
                    return []
                return list(document) if isinstance(document, dict) else []
    return []


class _StagedOutput:
    """The file given with --output, written beside its target and put in
    its place only once every row is in it: a run that stops early leaves
    the earlier file, or none.

    The staged file has no name while it is written (O_TMPFILE), so a run
    killed outright leaves nothing behind; it gets its target's name with
    one link and one rename at the end. Where the file system cannot make a
    nameless file, it is a hidden ``.NAME.PID.RANDOM.partial`` beside the
    target, and a later run to the same target removes those whose process
    has gone. A link's target is what gets replaced; a device or a pipe is
    written in place."""

    def __init__(self, stream: IO[bytes], target: str, partial: str | None,
                 in_place: bool) -> None:
        self.stream = stream
        self._target = target
        self._partial = partial
        self._in_place = in_place

    @classmethod
    def open(cls, output: str) -> "_StagedOutput":
        target = os.path.realpath(output)
        try:
            if os.path.isdir(target):
                raise BatchInputError(f"{output}: is a directory")
            if os.path.exists(target) and not os.path.isfile(target):
                return cls(open(target, "wb"), target, None, True)
            directory = os.path.dirname(target) or "."
            _remove_stale_partials(target)
            try:
                fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o666)
            except (AttributeError, OSError):
                partial = _partial_file(target)
                return cls(open(partial, "wb"), target, partial, False)
            return cls(os.fdopen(fd, "wb"), target, None, False)
        except OSError as error:
            raise BatchInputError(f"{output}: cannot write ({error.strerror or error})") from None

    def commit(self) -> None:
        self.stream.flush()
        if self._in_place:
            self.stream.close()
            return
        if self._partial is None:
            # Give the nameless file a fresh hidden name, then move it over
            # the target in one step.
            # (linkat() with AT_SYMLINK_FOLLOW, which os.link() uses only
            # when given a directory descriptor.)
            directory = os.open(os.path.dirname(self._target) or ".", os.O_RDONLY | os.O_DIRECTORY)
            try:
                while True:
                    named = _partial_name(self._target)
                    try:
                        os.link(f"/proc/self/fd/{self.stream.fileno()}", os.path.basename(named),
                                dst_dir_fd=directory, follow_symlinks=True)
                        break
                    except FileExistsError:
                        continue
            finally:
                os.close(directory)
            self._partial = named
        self.stream.close()
        try:
            os.replace(self._partial, self._target)
        finally:
            if os.path.lexists(self._partial):
                os.unlink(self._partial)

    def discard(self) -> None:
        try:
            self.stream.close()
        except OSError:
            pass
        if self._partial is not None and os.path.lexists(self._partial):
            os.unlink(self._partial)


def _partial_name(target: str) -> str:
    directory, name = os.path.split(target)
    return os.path.join(directory, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.partial")


def _remove_stale_partials(target: str) -> None:
    """Removes the partial files an earlier run to `target` left when it was
    killed: those named for a process that no longer exists."""
    directory, name = os.path.split(target)
    pattern = re.compile(rf"\.{re.escape(name)}\.(\d+)\.[0-9a-f]{{8}}\.partial")
    try:
        entries = os.listdir(directory or ".")
    except OSError:
        return
    for entry in entries:
        found = pattern.fullmatch(entry)
        if found is None or _process_alive(int(found[1])):
            continue
        try:
            os.unlink(os.path.join(directory, entry))
        except OSError:
            pass


def _process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _partial_file(output: str) -> str:
    """A new, empty file beside `output` (same directory, so that renaming it
    over `output` is atomic), made with the permissions a plain open() gives."""
    while True:
        partial = _partial_name(output)
        try:
            os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666))
        except FileExistsError:
            continue
        return partial


def _chain(first: Sequence[Chunk], rest: Iterator[Chunk]) -> Iterator[Chunk]:
    yield from first
    yield from rest


class ProgressBar:
    """A one-line progress line on a terminal (standard error): share of
    the input, rows, MB/s and the non-compliant rows so far."""

    def __init__(self, stream: IO[str], width: int = 30) -> None:
        self._stream = stream
        self._width = width
        self._started = time.perf_counter()

    def __call__(self, done: int, total: int, rows: int, non_compliant: int = 0) -> None:
        fraction = min(done / total, 1.0) if total else 1.0
        filled = int(fraction * self._width)
        seconds = max(time.perf_counter() - self._started, 1e-9)
        self._stream.write(f"\r[{'#' * filled}{'.' * (self._width - filled)}] "
                           f"{fraction:6.1%} {rows:,} rows {done / seconds / 1e6:,.0f} MB/s "
                           f"{non_compliant:,} non-compliant")
        self._stream.flush()

    def finish(self) -> None:
        self._stream.write("\n")
        self._stream.flush()
