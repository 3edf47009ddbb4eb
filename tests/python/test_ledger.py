"""The offline ledger journal: queue_dac_block, get_pending_ledger_count,
flush_offline_queue."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tarvex_core_rs import TarvexEngine

JOURNAL = os.path.join(".tarvex", "ledger.journal")


def journal_bytes():
    with open(JOURNAL, "rb") as f:
        return f.read()


def write_journal(data):
    with open(JOURNAL, "wb") as f:
        f.write(data)


def line(entry_id, timestamp="t", chain_hash="h", signature="s", synced=False):
    """The line the journal holds for a record, built by hand."""
    return (
        '{"entry_id":"%s","timestamp_utc":"%s","chain_hash":"%s","signature":"%s","is_synced":%s}\n'
        % (entry_id, timestamp, chain_hash, signature, "true" if synced else "false")
    ).encode()


def run_python(code, cwd, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, **kwargs
    )


# --- the sequence of operations ---


def test_new_engine_has_nothing_pending_and_no_journal(engine):
    assert engine.get_pending_ledger_count() == 0
    assert not os.path.exists(JOURNAL)
    assert engine.flush_offline_queue() == 0
    assert journal_bytes() == b""


def test_queue_count_flush_sequence(engine):
    for n in range(3):
        assert engine.queue_dac_block(f"b{n}", f"2026-12-14T00:00:0{n}Z", "ab" * 32, "cd" * 32) is True
    assert engine.get_pending_ledger_count() == 3
    pending = [line(f"b{n}", f"2026-12-14T00:00:0{n}Z", "ab" * 32, "cd" * 32) for n in range(3)]
    assert journal_bytes() == b"".join(pending)

    assert engine.flush_offline_queue() == 3
    synced = [l.replace(b'"is_synced":false}', b'"is_synced":true}') for l in pending]
    assert journal_bytes() == b"".join(synced)
    assert engine.get_pending_ledger_count() == 0

    engine.queue_dac_block("b3", "t", "h", "s")
    assert engine.flush_offline_queue() == 1
    assert journal_bytes() == line("b3", synced=True)
    assert engine.flush_offline_queue() == 0
    assert journal_bytes() == b""
    assert sorted(os.listdir(".tarvex")) == ["ledger.journal", "ledger.journal.lock"]


def test_empty_texts_and_repeated_ids(engine):
    engine.queue_dac_block("", "", "", "")
    engine.queue_dac_block("same", "t", "h", "s")
    engine.queue_dac_block("same", "t", "h", "s")
    assert journal_bytes().startswith(line("", "", "", ""))
    assert engine.get_pending_ledger_count() == 3


def test_engines_share_the_journal_of_their_directory(engine):
    other = TarvexEngine()
    engine.queue_dac_block("a", "t", "h", "s")
    other.queue_dac_block("b", "t", "h", "s")
    assert other.get_pending_ledger_count() == 2
    assert engine.flush_offline_queue() == 2
    assert other.get_pending_ledger_count() == 0


# --- the format, byte for byte ---


@pytest.mark.parametrize(
    "text, written",
    [
        ('say "hi"', rb"say \"hi\""),
        ("back\\slash", rb"back\\slash"),
        ("\b\t\n\f\r", rb"\b\t\n\f\r"),
        ("\x00\x01\x0b\x0e\x1f", rb"\u0000\u0001\u000b\u000e\u001f"),
        ("a/b\x7f", b"a/b\x7f"),
        ("é€😀", "é€😀".encode()),
        ("\u2028\u2029", "\u2028\u2029".encode()),
    ],
)
def test_strings_are_escaped_minimally(engine, text, written):
    engine.queue_dac_block(text, text, text, text)
    data = journal_bytes()
    assert data == (
        b'{"entry_id":"' + written + b'","timestamp_utc":"' + written + b'","chain_hash":"'
        + written + b'","signature":"' + written + b'","is_synced":false}\n'
    )
    assert data.count(b"\n") == 1
    record = json.loads(data)
    assert list(record) == ["entry_id", "timestamp_utc", "chain_hash", "signature", "is_synced"]
    assert record["entry_id"] == text
    assert engine.flush_offline_queue() == 1
    assert json.loads(journal_bytes())["signature"] == text


# --- the reading rules ---

RECORD = b'{"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false}'
DEEP = b"[" * 100_000 + b"]" * 100_000


@pytest.mark.parametrize(
    "text, counted",
    [
        (RECORD + b"\n", 1),
        (RECORD + b"\r\n", 1),
        (RECORD, 1),  # last line without a line feed
        (b"  " + RECORD + b" \t\n", 1),
        (b'{"signature":"s","is_synced":false,"entry_id":"e","chain_hash":"h","timestamp_utc":"t"}\n', 1),
        (RECORD[:-1] + b',"extra":{"deep":[1,2,{"x":null}]},"n":1e400}\n', 1),
        (RECORD[:-1] + b',"big":123456789012345678901234567890123}\n', 1),
        (RECORD[:-1] + b',"x":1,"x":"again"}\n', 1),
        (RECORD[:-1] + b',"deep":' + DEEP + b"}\n", 1),
        (b'["e","t","h","s",false]\n', 1),
        (b'["e","t","h","s",true]\n', 0),
        (RECORD.replace(b"false", b"true") + b"\n", 0),
        (b'{"entry_id":"e","timestamp_utc":"t","chain_hash":"h","is_synced":false}\n', 0),
        (RECORD[:-1] + b',"entry_id":"again"}\n', 0),
        (RECORD.replace(b"false", b'"false"') + b"\n", 0),
        (RECORD.replace(b'"s"', b"7") + b"\n", 0),
        (RECORD + b" trailing\n", 0),
        (RECORD + RECORD + b"\n", 0),
        (RECORD[:-1] + b',"x":tru}\n', 0),
        (RECORD[:-1] + b',"deep":' + DEEP[:-1] + b"}\n", 0),
        (RECORD.replace(b'"e"', b'"\xff"') + b"\n", 0),
        (RECORD.replace(b'"e"', b'"\\ud800"') + b"\n", 0),
        (b'["e","t","h","s",false,1]\n', 0),
        (b"\n\n \r\n", 0),
        (b"{}\n[]\nnull\n\"text\"\n", 0),
    ],
    ids=lambda v: v[:40].decode("utf-8", "replace") if isinstance(v, bytes) else str(v),
)
def test_reading_rules(engine, text, counted):
    write_journal(text)
    assert engine.get_pending_ledger_count() == counted
    assert engine.flush_offline_queue() == counted
    # Whatever was not a pending record is gone; what was is rewritten in the
    # writer's form.
    assert journal_bytes() == line("e", synced=True) * counted


def test_flush_rewrites_arrays_and_extra_keys_as_plain_records(engine):
    write_journal(
        b'["a","t","h","s",false]\r\n'
        b'{"x":[],"entry_id":"b","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false}\n'
        b'{"entry_id":"\\u0063","timestamp_utc":"t","chain_hash":"h","signature":"\\/","is_synced":false}\n'
        + line("old", synced=True)
    )
    assert engine.flush_offline_queue() == 3
    assert journal_bytes() == (
        line("a", synced=True) + line("b", synced=True) + line("c", signature="/", synced=True)
    )


# --- errors ---


@pytest.mark.parametrize(
    "prepare, error_type, errno_value, description",
    [
        (lambda: os.rmdir(".tarvex"), FileNotFoundError, 2, "No such file or directory (os error 2)"),
        (lambda: (os.rmdir(".tarvex"), open(".tarvex", "w").close()), NotADirectoryError, 20,
         "Not a directory (os error 20)"),
        (lambda: os.mkdir(JOURNAL), IsADirectoryError, 21, "Is a directory (os error 21)"),
    ],
    ids=["no_directory", "directory_is_a_file", "journal_is_a_directory"],
)
def test_os_errors(engine, prepare, error_type, errno_value, description):
    prepare()
    with pytest.raises(OSError) as raised:
        engine.queue_dac_block("a", "t", "h", "s")
    assert type(raised.value) is error_type
    assert raised.value.args == ("Failed to write ledger journal: " + description,)
    assert str(raised.value) == "Failed to write ledger journal: " + description
    assert raised.value.errno == errno_value

    with pytest.raises(OSError) as raised:
        engine.flush_offline_queue()
    assert type(raised.value) is error_type
    assert raised.value.args == ("Failed to flush ledger queue: " + description,)
    assert raised.value.errno == errno_value

    assert engine.get_pending_ledger_count() == 0


def test_engine_built_elsewhere_uses_the_current_directory(engine, tmp_path, monkeypatch):
    engine.queue_dac_block("a", "t", "h", "s")
    monkeypatch.chdir(tmp_path.parent)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    assert engine.get_pending_ledger_count() == 0
    with pytest.raises(FileNotFoundError, match=r"^Failed to write ledger journal: "):
        engine.queue_dac_block("b", "t", "h", "s")


def test_failed_rewrite_raises_and_keeps_the_journal(engine, tmp_path):
    content = b"".join(line(f"b{n}", signature="f" * 64) for n in range(5000))
    write_journal(content)
    # The file-size limit makes the rewrite fail part-way, as a full disk would.
    child = run_python(
        """
        import resource, signal
        from tarvex_core_rs import TarvexEngine
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            TarvexEngine().flush_offline_queue()
        except OSError as e:
            print(type(e).__name__, e.errno, e)
        """,
        tmp_path,
        stdout=subprocess.PIPE,
        text=True,
    )
    out, _ = child.communicate(timeout=60)
    assert out == "OSError 27 Failed to flush ledger queue: File too large (os error 27)\n"
    assert journal_bytes() == content
    assert not os.path.exists(JOURNAL + ".tmp")
    assert engine.get_pending_ledger_count() == 5000


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.queue_dac_block("a", "t", "h"),
         "TarvexEngine.queue_dac_block() missing 1 required positional argument: 'signature'"),
        (lambda e: e.queue_dac_block("a", "t", "h", 5),
         "argument 'signature': 'int' object cannot be converted to 'PyString'"),
        (lambda e: e.queue_dac_block(b"a", "t", None, 5),
         "argument 'entry_id': 'bytes' object cannot be converted to 'PyString'"),
        (lambda e: e.queue_dac_block("a", "t", "h", "s", "x"),
         "TarvexEngine.queue_dac_block() takes 4 positional arguments but 5 were given"),
    ],
)
def test_argument_errors_write_nothing(engine, call, message):
    with pytest.raises(TypeError) as raised:
        call(engine)
    assert str(raised.value) == message
    assert not os.path.exists(JOURNAL)


def test_keywords_and_signatures(engine):
    assert engine.queue_dac_block(signature="s", chain_hash="h", timestamp="t", entry_id="e")
    assert journal_bytes() == line("e")
    assert TarvexEngine.queue_dac_block.__text_signature__ == (
        "($self, entry_id, timestamp, chain_hash, signature)"
    )
    assert TarvexEngine.get_pending_ledger_count.__doc__ == (
        "Return total pending unsynced DAC blocks queued on local disk"
    )
    assert TarvexEngine.flush_offline_queue.__doc__ == (
        "Mark all queued local journal blocks as synced after hub connection recovers"
    )


# --- bad input ---


def test_garbage_and_binary_lines_are_skipped(engine):
    rng = random.Random(6)
    noise = bytes(rng.randrange(256) for _ in range(200_000))
    write_journal(noise + b"\n" + RECORD + b"\n" + b"\x00" * 1000 + b"\n{{{{\n" + RECORD + b"\n")
    assert engine.get_pending_ledger_count() == 2
    assert engine.flush_offline_queue() == 2
    assert journal_bytes() == line("e", synced=True) * 2


def test_hundred_megabyte_lines(engine):
    big = "x" * (100 << 20)
    engine.queue_dac_block("a", "t", "h", "s")
    with open(JOURNAL, "ab") as f:
        f.write(b'{"pad":"' + big.encode() + b'",' + RECORD[1:] + b"\n")  # a record
        f.write(big.encode() + b"\n")  # not one
    engine.queue_dac_block("b", "t", "h", big)
    assert engine.get_pending_ledger_count() == 3
    assert engine.flush_offline_queue() == 3
    assert engine.get_pending_ledger_count() == 0
    assert journal_bytes() == (
        line("a", synced=True) + line("e", synced=True) + line("b", signature=big, synced=True)
    )


# --- several processes ---


def test_fork_after_a_count_still_counts_in_the_child(engine):
    write_journal(line("a") * 50_000)  # large enough to be read by several threads
    assert engine.get_pending_ledger_count() == 50_000
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if engine.get_pending_ledger_count() == 50_000 else 1)
        finally:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


APPENDER = """
import sys
from tarvex_core_rs import TarvexEngine
engine = TarvexEngine()
worker, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    engine.queue_dac_block(f"{worker}-{n}", "2026-12-14T00:00:00Z", "a" * 64, "f" * 64)
"""

FLUSHER = """
import os, sys
from tarvex_core_rs import TarvexEngine
engine = TarvexEngine()
total = 0
while not os.path.exists("stop"):
    total += engine.flush_offline_queue()
total += engine.flush_offline_queue()
print(total)
"""


def test_appenders_and_flushers_lose_and_double_nothing(engine, tmp_path):
    appenders, per_appender, flushers = 4, 1000, 3
    flushing = [
        subprocess.Popen([sys.executable, "-c", FLUSHER], cwd=tmp_path, stdout=subprocess.PIPE, text=True)
        for _ in range(flushers)
    ]
    appending = [
        subprocess.Popen([sys.executable, "-c", APPENDER, f"w{k}", str(per_appender)], cwd=tmp_path)
        for k in range(appenders)
    ]
    for process in appending:
        assert process.wait(timeout=120) == 0
    open("stop", "w").close()
    flushed = 0
    for process in flushing:
        out, _ = process.communicate(timeout=120)
        assert process.returncode == 0
        flushed += int(out)
    # Every record appended was counted by exactly one flush or is pending.
    pending = engine.get_pending_ledger_count()
    assert flushed + pending == appenders * per_appender
    assert flushed > 0


# --- a flush killed half-way ---

FLUSH_ONCE = """
import sys
from tarvex_core_rs import TarvexEngine
engine = TarvexEngine()
sys.stdout.write("ready\\n")
sys.stdout.flush()
engine.flush_offline_queue()
sys.stdout.write("done\\n")
sys.stdout.flush()
"""


def test_flush_killed_midway_leaves_the_old_or_the_new_journal(engine, tmp_path):
    old = b"".join(
        line(f"blk-{n}", "2026-12-14T18:43:32.123456Z", "a" * 64, "f" * 64) for n in range(300_000)
    )
    new = old.replace(b'"is_synced":false}', b'"is_synced":true}')
    # How long one flush takes here, to spread the kills over it.
    write_journal(old)
    started = time.monotonic()
    assert engine.flush_offline_queue() == 300_000
    duration = time.monotonic() - started
    for k in range(8):
        write_journal(old)
        child = run_python(FLUSH_ONCE, tmp_path, stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"
        time.sleep(duration * k / 6)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        after = journal_bytes()
        assert after in (old, new), f"kill {k}: journal of {len(after)} bytes"
    assert engine.get_pending_ledger_count() in (0, 300_000)
