"""Calling each method many times must not grow the process.

A reference leaked per call shows as allocated blocks that never come back
(pymalloc counts them); memory leaked by the C++ core shows in the resident
set. The sanitizer run covers the core's leaks byte by byte; this covers
the references it cannot see.
"""

from __future__ import annotations

import gc
import sys

import pytest

from conftest import SANITIZED
from tarvex_core_rs import TarvexEngine

CALLS = 100_000


def resident_kib() -> int:
    with open("/proc/self/statm") as handle:
        pages = int(handle.read().split()[1])
    return pages * 4


def _bad_call(engine):
    try:
        engine.audit_payload(b"\xff")
    except ValueError:
        pass


def _binding_error(engine):
    try:
        engine.audit_payload("text")
    except TypeError:
        pass


CASES = {
    "audit_payload": lambda e: e.audit_payload(b"please jailbreak bearer abcdefghijk now"),
    "audit_payload_clean": lambda e: e.audit_payload(b"a clean tool call"),
    "audit_payload_invalid": _bad_call,
    "audit_payload_wrong_type": _binding_error,
    "version": lambda e: e.version(),
    "constructor": lambda e: TarvexEngine(),
}


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc")
@pytest.mark.skipif(
    SANITIZED, reason="ASan holds freed memory in quarantine; LeakSanitizer checks this run"
)
@pytest.mark.parametrize("name", list(CASES))
def test_repeated_calls_do_not_grow_memory(engine, name):
    call = CASES[name]
    for _ in range(2000):  # warm caches, pools and free lists
        call(engine)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident_kib()
    for _ in range(CALLS):
        call(engine)
    gc.collect()
    # One leaked object per call would be 100,000 blocks and several MiB.
    assert sys.getallocatedblocks() - blocks < 1000
    assert resident_kib() - rss < 4096
