"""Detailed scans with very many findings: shared strings, and Ctrl-C while
the result is being built."""

import sys
import threading

import pytest

from conftest import SANITIZED, interrupted_when

LINE = "os.system(x)\n"


@pytest.fixture(scope="module")
def many_findings(tmp_path_factory):
    directory = tmp_path_factory.mktemp("many")
    (directory / "calls.py").write_text(LINE * 300_000)
    return directory


def test_findings_share_their_repeated_texts(engine, many_findings):
    result = engine.scan_directory_detailed(str(many_findings))
    findings = result["violations"]
    assert result["total_violations"] == len(findings) == 300_000
    first, last = findings[0], findings[-1]
    assert (first["line"], last["line"]) == (1, 300_000)
    assert first["line_content"] == last["line_content"] == LINE.rstrip("\n")
    # The same text is one object, not a copy per finding.
    for key in ("file", "line_content", "name", "aggregated_rule_ids", "statutory_references", "severity"):
        assert first[key] is last[key], key
    # Each finding is a dict of its own.
    first["line"] = 0
    assert findings[1]["line"] == 2


def interrupt_while_building(findings):
    """Ctrl-C only while the result is half built: when the interpreter's
    allocated blocks have grown by between a tenth and a half of what
    `findings` findings take. Only a call that checks for signals while
    building can see such a moment; after the call the result is whole."""
    start = sys.getallocatedblocks()

    def half_built():
        grown = sys.getallocatedblocks() - start
        return findings // 10 < grown < findings * 3 // 2

    return interrupted_when(half_built)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer stage counts no allocated blocks (PYTHONMALLOC=malloc)")
def test_ctrl_c_stops_a_scan_building_a_large_result(engine, many_findings):
    # A whole result holds at least three blocks per finding (dict, line
    # number, and the dict's table).
    before = sys.getallocatedblocks()
    with pytest.raises(KeyboardInterrupt), interrupt_while_building(300_000):
        engine.scan_directory_detailed(str(many_findings))
    # What was built is freed, in the background when it is large.
    for thread in threading.enumerate():
        if thread.name == "tarvex-release":
            thread.join(timeout=60)
            assert not thread.is_alive()
    assert sys.getallocatedblocks() - before < 300_000 // 10
