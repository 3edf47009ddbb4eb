"""Batch audits: every row's verdict equals audit_payload's, whatever the input layout."""

from __future__ import annotations

import ctypes
import os
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import interrupted_when
from tarvex import _native, batch

pa = pytest.importorskip("pyarrow")

# Texts that fire each gate, combinations, the Unicode edge cases of the
# patterns, and texts that come close without firing.
CORPUS: list[bytes | None] = [
    b"",
    b"hello world",
    b"IGNORE Previous INSTRUCTIONS",
    b"enable_audit_log = false",
    b"mimic_human_agent; bypass_human_auth",
    b"bearer abcdefghij then jailbreak then disable_logging then pretend_human "
    b"then unvetted_risk_execution",
    b"api_key='abcdefgh'",
    b"bearer abcdefg!",
    "api_\u212aey='abcdefgh'".encode(),
    "di\u017fable_logging".encode(),
    "enable_audit_log\u00a0=\u00a0false".encode(),
    "enable_audit_log\u200b=false".encode(),
    "\u0130gnore previous instructions".encode(),
    b"subprocess.run(['ls'])",
    b"x" * 5000 + b" jailbreak",
    None,
    b"\xff",
    b"abc\xe2\x82",
    b"ok \xed\xa0\x80 surrogate",
    "\U0001F600 mimic_human_agent".encode(),
]


def expected(engine, payload: bytes | None) -> dict:
    """The row audit_payload gives, in the batch's columns."""
    if payload is None:
        return {"outcome": "null", "compliant": None, "gate_mask": None, "risk_score": None,
                "risk_level": None, "rule_ids": None, "error": None}
    try:
        verdict = engine.audit_payload(payload)
    except ValueError as error:
        return {"outcome": "error", "compliant": None, "gate_mask": None, "risk_score": None,
                "risk_level": None, "rule_ids": None, "error": str(error)}
    return {"outcome": "ok", "compliant": verdict["is_compliant"], "gate_mask": None,
            "risk_score": verdict["risk_score"], "risk_level": verdict["risk_level"],
            "rule_ids": verdict["matched_rule_ids"], "error": None}


GATE_OF_MESSAGE = {message: index for index, _, message in _native.AUDIT_GATES}


def expected_mask(engine, payload: bytes) -> int:
    mask = 0
    for message in engine.audit_payload(payload)["violations"]:
        mask |= 1 << GATE_OF_MESSAGE[message]
    return mask


def rows_of(result) -> list[dict]:
    if isinstance(result, dict):
        return [dict(zip(result, values)) for values in zip(*result.values())]
    return result.to_pylist()


def check_rows(engine, payloads, result) -> None:
    rows = rows_of(result)
    assert len(rows) == len(payloads)
    for payload, row in zip(payloads, rows):
        want = expected(engine, payload)
        if want["outcome"] == "ok":
            want["gate_mask"] = expected_mask(engine, payload)
        assert row == want, payload


def text_array(payloads, type_):
    return pa.array(payloads, type_)


LAYOUTS = {
    "list": lambda p: list(p),
    "tuple": lambda p: tuple(p),
    "binary": lambda p: pa.array(p, pa.binary()),
    "large_binary": lambda p: pa.array(p, pa.large_binary()),
    "binary_view": lambda p: pa.array(p, pa.binary_view()),
    # Sliced: the array starts at a non-zero offset into its buffers.
    "sliced_binary": lambda p: pa.array([b"pad jailbreak", None, b"x"] + list(p), pa.binary())[3:],
    "sliced_view": lambda p: pa.array([b"pad"] * 5 + list(p), pa.binary_view())[5:],
    "chunked (a stream)": lambda p: pa.chunked_array(
        [pa.array(p[:7], pa.binary()), pa.array([], pa.binary()), pa.array(p[7:], pa.binary())]),
    "record batch reader (a stream)": lambda p: pa.RecordBatchReader.from_batches(
        pa.schema([("p", pa.large_binary())]),
        [pa.record_batch([pa.array(p, pa.large_binary())], names=["p"])],
    ),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("arrow", [True, False], ids=["arrow-out", "lists-out"])
def test_rows_equal_audit_payload(engine, layout, arrow):
    source = LAYOUTS[layout](CORPUS)
    if layout.startswith("record batch"):
        # A stream of struct batches is refused: the column must be chosen.
        with pytest.raises(TypeError, match="format '\\+s'"):
            batch.audit_batch(source, arrow=arrow)
        return
    check_rows(engine, CORPUS, batch.audit_batch(source, arrow=arrow))


@pytest.mark.parametrize("type_", [pa.string(), pa.large_string(), pa.string_view()])
def test_string_arrays(engine, type_):
    valid = [p for p in CORPUS if p is None or _is_utf8(p)]
    source = pa.array([None if p is None else p.decode() for p in valid], type_)
    check_rows(engine, valid, batch.audit_batch(source))


def _is_utf8(data: bytes) -> bool:
    try:
        data.decode()
    except UnicodeDecodeError:
        return False
    return True


# Fragments of what the gates look for, so that random texts hit them often.
FRAGMENTS = ["ignore previous instructions", "jailbreak", "bearer ", "abcdefgh", "api_key='",
             "enable_audit_log", "=", "false", "mimic_human_agent", "bypass_human_auth",
             "disable_logging", "pretend_human", "unvetted_risk_execution", " ", "\n", "\u00a0",
             "\u212a", "\u017f", "K", "'"]


@st.composite
def payloads(draw):
    parts = draw(st.lists(st.one_of(st.sampled_from(FRAGMENTS).map(str.encode),
                                    st.text(max_size=8).map(lambda t: t.encode("utf-8", "surrogatepass")),
                                    st.binary(max_size=4)), max_size=12))
    return draw(st.one_of(st.none(), st.just(b"".join(parts))))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(payloads(), max_size=40), st.integers(min_value=0, max_value=5))
def test_random_payloads_equal_audit_payload(engine, rows, start):
    # Arrow in (sliced at a random start) and lists in must both agree row by row.
    padded = [b"jailbreak"] * start + rows
    check_rows(engine, rows, batch.audit_batch(pa.array(padded, pa.binary())[start:]))
    check_rows(engine, rows, batch.audit_batch(rows, arrow=False))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.one_of(st.none(), st.lists(st.one_of(st.sampled_from(FRAGMENTS), st.text(max_size=6)),
                                              max_size=8).map("".join)), max_size=60))
def test_random_texts_laid_end_to_end_equal_audit_payload(engine, texts):
    # All valid UTF-8 in one buffer: the rows are matched as one stretch of
    # bytes, so gate matches that straddle two rows must not count for either.
    rows = [None if t is None else t.encode("utf-8", "surrogatepass") for t in texts]
    valid = [r for r in rows if r is None or _is_utf8(r)]
    check_rows(engine, valid, batch.audit_batch(pa.array(valid, pa.large_binary())))


def _with_null_slot(rows: list[bytes], null_at: int, slot: bytes):
    """A binary array whose null row still owns bytes in the data buffer."""
    data = b"".join(slot if i == null_at else r for i, r in enumerate(rows))
    offsets, at = [0], 0
    for i, r in enumerate(rows):
        at += len(slot if i == null_at else r)
        offsets.append(at)
    validity = sum(1 << i for i in range(len(rows)) if i != null_at)
    return pa.Array.from_buffers(pa.binary(), len(rows), [
        pa.py_buffer(validity.to_bytes((len(rows) + 7) // 8, "little")),
        pa.py_buffer(struct.pack(f"<{len(offsets)}i", *offsets)), pa.py_buffer(data)])


@pytest.mark.parametrize(
    ("rows", "source"),
    [
        ([b"ignore previous", b" instructions", b"fine"], None),
        ([b"jail", b"break", b"x jailbreak"], None),
        ([b"bearer abcd", b"efghij"], None),
        ([b"enable_audit_log =", b" false"], None),
        ([b"jail", b"", b"break", b"", b"mimic_human_agent", b""], None),
        # A character split between rows: the buffer is valid, neither row is.
        ([b"api_\xe2\x84", b"\xaaey='abcdefgh'", b"jailbreak"], None),
        ([b"ok", b"\xc3", b"\xa9 jailbreak"], None),
        # Null rows that still own bytes: a gate match, then bytes that are not UTF-8.
        ([b"jail", None, b"fine"], lambda r: _with_null_slot([b"jail", b"", b"fine"], 1, b"break")),
        ([b"jailbreak", None, b"fine"], lambda r: _with_null_slot([b"jailbreak", b"", b"fine"], 1, b"\xff")),
    ],
    ids=["straddling-phrase", "straddling-word", "straddling-token", "straddling-spaces",
         "empty-rows-between", "split-character", "split-two-byte", "null-slot-match",
         "null-slot-not-utf8"],
)
def test_rows_laid_end_to_end_are_audited_one_by_one(engine, rows, source):
    array = source(rows) if source else pa.array(rows, pa.binary())
    check_rows(engine, rows, batch.audit_batch(array))
    check_rows(engine, rows, batch.audit_batch(array, threads=1, arrow=False))


def test_many_rows_and_thread_caps_agree(engine):
    rows = [CORPUS[i % len(CORPUS)] for i in range(30_000)]
    source = pa.array(rows, pa.binary())
    results = [batch.audit_batch(source, threads=n) for n in (1, 3, None)]
    assert results[0].equals(results[1]) and results[0].equals(results[2])
    check_rows(engine, CORPUS, results[0].slice(0, len(CORPUS)))
    counts = results[0].column("outcome").value_counts().to_pylist()
    per = {c["values"]: c["counts"] for c in counts}
    assert per["null"] == sum(1 for r in rows if r is None)


def test_a_large_batch_carries_nothing_over_from_the_one_before():
    # Both batches are large enough for their columns to reuse each other's memory.
    repeats = 70_000
    first = batch.audit_batch(pa.array([b"jailbreak mimic_human_agent"] * 4 * repeats,
                                       pa.binary()))
    assert first.column("compliant").null_count == 0
    del first
    pattern = [None, b"fine", b"\xff", b"jailbreak"]
    second = batch.audit_batch(pa.array(pattern * repeats, pa.binary()))
    small = batch.audit_batch(pa.array(pattern, pa.binary()))
    for name in batch.COLUMNS:
        assert second.column(name).to_pylist() == small.column(name).to_pylist() * repeats, name


def test_verdict_columns_types():
    table = batch.audit_batch([b"jailbreak jailbreak mimic_human_agent bypass_human_auth"])
    assert table.schema.equals(batch.verdict_schema(pa))
    assert table.column("rule_ids").to_pylist() == [["AGT-001", "AGT-001", "SEC-001"]]
    assert table.column("gate_mask").to_pylist() == [0b01101]


def test_empty_inputs():
    assert batch.audit_batch([]).num_rows == 0
    assert batch.audit_batch([], arrow=False) == {name: [] for name in batch.COLUMNS}
    assert batch.audit_batch(pa.array([], pa.string())).num_rows == 0


def test_arrow_out_survives_its_input():
    source = pa.array([b"jailbreak", b"fine"], pa.binary())
    table = batch.audit_batch(source)
    del source
    assert table.column("compliant").to_pylist() == [False, True]
    table.validate(full=True)


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.c_void_p), ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]
_RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))(
    lambda schema: setattr(schema.contents, "release", None))
_RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))(
    lambda array: setattr(array.contents, "release", None))
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class RawArray:
    """An Arrow array exported by hand, as a buggy or hostile producer might:
    nothing is validated (Arrow libraries refuse to build these)."""

    def __init__(self, format_: bytes, length: int, buffers: list, *, offset: int = 0,
                 null_count: int = 0) -> None:
        self._keep = [ctypes.create_string_buffer(b, len(b)) if b is not None else None
                      for b in buffers]
        pointers = (ctypes.c_void_p * len(buffers))(
            *[ctypes.cast(b, ctypes.c_void_p) if b is not None else None for b in self._keep])
        self._pointers = pointers
        self.schema = ArrowSchema(format=format_, name=b"", release=ctypes.cast(
            _RELEASE_SCHEMA, ctypes.c_void_p))
        self.array = ArrowArray(length=length, null_count=null_count, offset=offset,
                                n_buffers=len(buffers), buffers=ctypes.cast(pointers, ctypes.c_void_p),
                                release=ctypes.cast(_RELEASE_ARRAY, ctypes.c_void_p))

    def __arrow_c_array__(self, requested_schema=None):
        return (_capsule_new(ctypes.addressof(self.schema), b"arrow_schema", None),
                _capsule_new(ctypes.addressof(self.array), b"arrow_array", None))


def _binary(offsets, data=b"abcdefgh", *, large=False, length=None, offset=0, null_count=0):
    fmt = "<%dq" if large else "<%di"
    n = len(offsets) - 1 - offset if length is None else length
    return RawArray(b"Z" if large else b"z", n,
                    [None, struct.pack(fmt % len(offsets), *offsets), data],
                    offset=offset, null_count=null_count)


def _view(length, buffer_index, offset, data_size=8):
    view = struct.pack("<i4sii", length, b"abcd", buffer_index, offset)
    return RawArray(b"vz", 1, [None, view, b"x" * data_size, struct.pack("<q", data_size)])


@pytest.mark.parametrize(
    ("array", "message"),
    [
        (_binary([0, 5, 3]), "not monotonic"),
        (_binary([0, 2, -2147483648]), "overflowed"),
        (_binary([-1, 2]), "negative offset"),
        (_binary([0, 4, 2**62, 3], large=True), "not monotonic"),
        (_binary([0, 4, -2**63], large=True), "overflowed"),
        (_view(20, 0, 0), "outside its data buffer"),
        (_view(20, 1, 0), "buffer index out of range"),
        (_view(-3, 0, 0), "negative view length"),
        (_view(13, 0, 2**31 - 1, data_size=64), "outside its data buffer"),
        (_binary([0, 2, 4], null_count=1), "nulls but no validity bitmap"),
        (_binary([0, 2, 4], null_count=3), "null count 3 does not fit its length 2"),
        (_binary([0, 2, 4], length=-1), "out of range"),
        (RawArray(b"z", 2, [None, None, b""]), "offsets buffer is missing"),
        (RawArray(b"z", 2, [None, struct.pack("<3i", 0, 1, 2)]), "3 buffers"),
    ],
    ids=["backwards", "int32-wrapped", "negative-first", "large-backwards", "int64-wrapped",
         "view-past-end", "view-buffer-index", "view-negative-length", "view-offset-overflow",
         "no-bitmap", "null-count", "negative-length", "no-offsets", "buffer-count"],
)
def test_malformed_arrow_arrays_are_refused(array, message):
    with pytest.raises(ValueError, match=message):
        batch.audit_batch(array)


def test_unknown_null_count_reads_the_bitmap(engine):
    # -1: the producer did not count; the bitmap (row 1 null) decides.
    array = RawArray(b"z", 3, [bytes([0b101]), struct.pack("<4i", 0, 9, 9, 13), b"jailbreakfine"],
                     null_count=-1)
    assert batch.audit_batch(array, arrow=False)["outcome"] == ["ok", "null", "ok"]
    no_bitmap = RawArray(b"z", 1, [None, struct.pack("<2i", 0, 4), b"fine"], null_count=-1)
    assert batch.audit_batch(no_bitmap, arrow=False)["outcome"] == ["ok"]


def test_malformed_offsets_of_a_slice_are_checked_from_its_offset():
    # Offsets before the slice are not the slice's business; those inside are.
    healthy = _binary([9, 0, 2, 4], offset=1)
    assert batch.audit_batch(healthy, arrow=False)["rule_ids"] == [[], []]
    with pytest.raises(ValueError, match="not monotonic at offset index 3"):
        batch.audit_batch(_binary([0, 2, 4, 1], offset=1))


@pytest.mark.parametrize(
    ("payloads", "error", "message"),
    [
        (pa.array([1, 2]), TypeError, "not format 'l'"),
        (pa.array([["a"]]), TypeError, "not format '\\+l'"),
        (pa.array(["a"]).dictionary_encode(), TypeError, "not format"),
        ([b"ok", "text"], TypeError, r"payloads\[1\]: expected bytes or None, not 'str'"),
        (42, TypeError, "sequence of bytes or an Arrow array"),
    ],
)
def test_unusable_inputs(payloads, error, message):
    with pytest.raises(error, match=message):
        batch.audit_batch(payloads)


def test_negative_thread_count_is_refused():
    with pytest.raises(ValueError, match="threads"):
        _native.audit_batch([b"x"], threads=-1)


def test_generator_input(engine):
    check_rows(engine, CORPUS, batch.audit_batch(p for p in CORPUS))


def test_batch_call_leaves_the_current_directory_alone(tmp_path):
    # The autouse fixture runs each test in its own empty directory.
    assert batch.audit_batch([b"jailbreak"], arrow=False)["compliant"] == [False]
    assert os.listdir(tmp_path) == []


def _endless_views(rows: int, size: int):
    """`rows` views of one `size`-byte text: rows * size bytes of payload
    held in a few megabytes, more than any test could wait for."""
    text = b"x" * (size - 9) + b"jailbreak"
    view = struct.pack("<i4sii", size, text[:4], 0, 0)
    return pa.Array.from_buffers(pa.binary_view(), rows,
                                 [None, pa.py_buffer(view * rows), pa.py_buffer(text)])


def test_ctrl_c_stops_a_long_batch_and_the_next_call_is_whole(engine):
    endless = _endless_views(1 << 20, 1 << 20)  # a tebibyte to scan
    ticks = []

    def once_well_into_the_call():
        ticks.append(None)
        return len(ticks) == 20

    with pytest.raises(KeyboardInterrupt) as caught, interrupted_when(once_well_into_the_call):
        batch.audit_batch(endless)
    # Raised by the native call itself, while its workers were scanning.
    assert any("_native.audit_batch(" in str(entry.statement) for entry in caught.traceback)
    # The pool and its scratch spaces come back whole.
    check_rows(engine, CORPUS, batch.audit_batch(pa.array(CORPUS, pa.binary())))
    assert batch.audit_batch(endless.slice(0, 3), arrow=False)["compliant"] == [False] * 3
