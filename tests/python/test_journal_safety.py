"""The offline journal against hostile and failing surroundings: torn lines,
links, FIFOs and directories in its place, a full file system, its lock held
by another process or opened by another user."""

import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from tarvex_core_rs import TarvexEngine

JOURNAL = os.path.join(".tarvex", "ledger.journal")
LOCK = JOURNAL + ".lock"
NOBODY = 65534


def line(entry_id, synced=False):
    return (
        '{"entry_id":"%s","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":%s}\n'
        % (entry_id, "true" if synced else "false")
    ).encode()


def journal_bytes(path=JOURNAL):
    with open(path, "rb") as f:
        return f.read()


def write_journal(data, path=JOURNAL):
    with open(path, "wb") as f:
        f.write(data)


# --- a torn last line ---


def test_append_after_a_torn_last_line_keeps_both_records(engine):
    write_journal(line("A")[:-1])  # no final line feed
    assert engine.get_pending_ledger_count() == 1
    assert engine.queue_dac_block("B", "t", "h", "s") is True
    assert journal_bytes() == line("A") + line("B")
    assert engine.get_pending_ledger_count() == 2
    assert engine.flush_offline_queue() == 2
    assert journal_bytes() == line("A", True) + line("B", True)


@pytest.fixture
def small_file_system(tmp_path):
    """A 64 KiB tmpfs holding .tarvex, as the current directory."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    result = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount_point)],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here (needs root and mount rights): {result.stderr.strip()}")
    try:
        os.chdir(mount_point)
        os.mkdir(".tarvex")
        yield mount_point
    finally:
        os.chdir(tmp_path)
        subprocess.run(["umount", str(mount_point)], check=True)


def test_append_onto_a_full_file_system_takes_its_part_back(small_file_system):
    engine = TarvexEngine()
    engine.queue_dac_block("A", "t", "h", "s")
    before = journal_bytes()
    with pytest.raises(OSError) as raised:
        engine.queue_dac_block("big", "t", "h", "x" * (256 << 10))
    assert raised.value.errno == errno.ENOSPC
    assert str(raised.value) == "Failed to write ledger journal: No space left on device (os error 28)"
    # The part that fitted is gone, so the next append is a line of its own.
    assert journal_bytes() == before
    engine.queue_dac_block("B", "t", "h", "s")
    assert engine.get_pending_ledger_count() == 2
    assert engine.flush_offline_queue() == 2


# --- what may stand at the journal's and the lock's paths ---


RESCUER = """
import os, stat, sys, time
time.sleep(20)
if stat.S_ISFIFO(os.lstat(sys.argv[1]).st_mode):
    os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
    print("freed", flush=True)
    time.sleep(5)
"""


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    os.mkdir(path)


def make_link(path):
    write_journal(b"precious\n", "precious")
    os.symlink(os.path.abspath("precious"), path)


@pytest.mark.parametrize(
    "make, description, error_errno",
    [
        (make_link, "Too many levels of symbolic links (os error 40)", errno.ELOOP),
        (make_fifo, "{name} is not a regular file", None),
        (make_directory, "Is a directory (os error 21)", errno.EISDIR),
    ],
    ids=["link", "fifo", "directory"],
)
@pytest.mark.parametrize("place", [JOURNAL, LOCK], ids=["journal", "lock"])
def test_only_regular_files_are_opened(engine, place, make, description, error_errno):
    make(place)
    # Should a writer block on a FIFO, a reader arriving later (another
    # process: the blocked call may hold the interpreter lock) frees it, and
    # the test fails instead of hanging.
    rescuer = subprocess.Popen(
        [sys.executable, "-c", RESCUER, place],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        expected = description.format(name=os.path.basename(place))
        with pytest.raises(OSError) as raised:
            engine.queue_dac_block("a", "t", "h", "s")
        assert (str(raised.value), raised.value.errno) == (
            "Failed to write ledger journal: " + expected, error_errno)
        with pytest.raises(OSError) as raised:
            engine.flush_offline_queue()
        assert (str(raised.value), raised.value.errno) == (
            "Failed to flush ledger queue: " + expected, error_errno)
        assert engine.get_pending_ledger_count() == 0
    finally:
        rescuer.kill()
        freed = rescuer.communicate()[0]
    assert freed == ""
    assert os.path.lexists(place) and not os.path.isfile(place) or os.path.islink(place)
    if make is make_link:
        assert journal_bytes("precious") == b"precious\n"
    assert not os.path.exists(JOURNAL + ".tmp")


@pytest.mark.parametrize(
    "make, description, error_errno",
    [
        (make_link, "Too many levels of symbolic links (os error 40)", errno.ELOOP),
        (make_fifo, "ledger.journal.tmp is not a regular file", None),
        (make_directory, "Is a directory (os error 21)", errno.EISDIR),
    ],
    ids=["link", "fifo", "directory"],
)
def test_the_flush_leaves_a_temporary_that_is_not_a_regular_file_alone(engine, make,
                                                                        description,
                                                                        error_errno):
    engine.queue_dac_block("a", "t", "h", "s")
    temporary = JOURNAL + ".tmp"
    make(temporary)
    with pytest.raises(OSError) as raised:
        engine.flush_offline_queue()
    assert (str(raised.value), raised.value.errno) == (
        "Failed to flush ledger queue: " + description, error_errno)
    assert os.path.lexists(temporary) and not os.path.isfile(temporary) or \
        os.path.islink(temporary)
    if make is make_link:
        assert journal_bytes("precious") == b"precious\n"
    assert engine.get_pending_ledger_count() == 1


def test_the_leftover_of_an_interrupted_flush_is_replaced(engine):
    engine.queue_dac_block("a", "t", "h", "s")
    with open(JOURNAL + ".tmp", "wb") as handle:
        handle.write(b"half a flush")
    assert engine.flush_offline_queue() == 1
    assert engine.get_pending_ledger_count() == 0
    assert not os.path.exists(JOURNAL + ".tmp")


# --- several working directories, linked ---

APPENDER = """
import sys
from tarvex_core_rs import TarvexEngine
engine, refused = TarvexEngine(), 0
for n in range(int(sys.argv[2])):
    try:
        engine.queue_dac_block(f"{sys.argv[1]}-{n}", "t", "h", "s")
    except OSError:
        refused += 1
print(refused)
"""

FLUSHER = """
import os
from tarvex_core_rs import TarvexEngine
engine, total = TarvexEngine(), 0
while not os.path.exists("../stop"):
    total += engine.flush_offline_queue()
print(total)
"""


def test_linked_working_directories_lose_nothing_and_a_linked_journal_is_refused(tmp_path):
    # `one` and `two` share one .tarvex through a linked directory; `three`
    # links only its journal to theirs.
    for name in ("one", "two", "three"):
        (tmp_path / name).mkdir()
    (tmp_path / "one" / ".tarvex").mkdir()
    os.symlink(tmp_path / "one" / ".tarvex", tmp_path / "two" / ".tarvex")
    (tmp_path / "three" / ".tarvex").mkdir()
    shared = tmp_path / "one" / ".tarvex" / "ledger.journal"
    os.symlink(shared, tmp_path / "three" / ".tarvex" / "ledger.journal")

    per_appender = 400
    flusher = subprocess.Popen(
        [sys.executable, "-c", FLUSHER], cwd=tmp_path / "two", stdout=subprocess.PIPE, text=True
    )
    appenders = [
        subprocess.Popen(
            [sys.executable, "-c", APPENDER, name, str(per_appender)],
            cwd=tmp_path / name,
            stdout=subprocess.PIPE,
            text=True,
        )
        for name in ("one", "two", "three")
    ]
    refused = [int(p.communicate(timeout=120)[0]) for p in appenders]
    (tmp_path / "stop").touch()
    flushed = int(flusher.communicate(timeout=120)[0])
    assert refused == [0, 0, per_appender]
    os.chdir(tmp_path / "one")
    assert flushed + TarvexEngine().get_pending_ledger_count() == 2 * per_appender
    assert os.path.islink(tmp_path / "three" / ".tarvex" / "ledger.journal")


# --- the lock's permissions ---


@pytest.mark.parametrize(
    "journal_mode, lock_mode",
    [(0o644, 0o600), (0o664, 0o660), (0o666, 0o666), (0o620, 0o660), (0o600, 0o600), (0o444, 0o000)],
    ids=oct,
)
def test_lock_is_open_exactly_to_those_who_may_write_the_journal(engine, journal_mode, lock_mode):
    engine.queue_dac_block("a", "t", "h", "s")
    os.chmod(JOURNAL, journal_mode)
    os.chmod(LOCK, 0o666)  # wider, as earlier versions made it
    engine.queue_dac_block("b", "t", "h", "s")
    assert os.stat(LOCK).st_mode & 0o7777 == lock_mode
    os.chmod(LOCK, 0o644)
    assert engine.flush_offline_queue() == 2
    assert os.stat(LOCK).st_mode & 0o7777 == lock_mode
    assert os.stat(JOURNAL).st_mode & 0o7777 == journal_mode


def as_nobody(body):
    """body() run in a forked child with the unprivileged `nobody` user's
    identity; its JSON-able result, or the text of its exception."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            try:
                result = {"value": body()}
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                result = {"error": type(e).__name__, "errno": getattr(e, "errno", None), "text": str(e)}
            os.write(write_end, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    return json.loads(data)


@pytest.fixture
def shared_directory():
    """A working directory other users may enter, as the current directory."""
    if os.geteuid() != 0:
        pytest.skip("switching to an unprivileged user needs root")
    directory = tempfile.mkdtemp(prefix="tarvex-shared-")
    os.chmod(directory, 0o755)
    previous = os.getcwd()
    os.chdir(directory)
    os.mkdir(".tarvex", 0o755)
    os.chmod(".tarvex", 0o755)
    try:
        yield directory
    finally:
        os.chdir(previous)
        shutil.rmtree(directory)


def test_another_user_cannot_open_the_lock_of_a_journal_it_may_not_write(shared_directory):
    previous = os.umask(0o022)
    try:
        TarvexEngine().queue_dac_block("a", "t", "h", "s")
    finally:
        os.umask(previous)
    assert os.stat(JOURNAL).st_mode & 0o777 == 0o644

    def hold_the_lock():
        fd = os.open(LOCK, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return "held"

    outcome = as_nobody(hold_the_lock)
    assert outcome.get("error") == "PermissionError", outcome
    assert as_nobody(lambda: TarvexEngine().get_pending_ledger_count()) == {"value": 1}


def test_a_wider_lock_its_user_cannot_narrow_is_not_trusted(shared_directory):
    os.chmod(".tarvex", 0o777)
    write_journal(line("A"))
    os.chown(JOURNAL, NOBODY, NOBODY)
    os.chmod(JOURNAL, 0o644)
    write_journal(b"", LOCK)
    os.chmod(LOCK, 0o666)  # root's, open to all

    outcome = as_nobody(lambda: TarvexEngine().queue_dac_block("b", "t", "h", "s"))
    assert outcome == {
        "error": "PermissionError",
        "errno": errno.EPERM,
        "text": "Failed to write ledger journal: ledger.journal.lock is open to users who may "
        "not write the journal (os error 1)",
    }
    assert journal_bytes() == line("A")
    assert os.stat(LOCK).st_mode & 0o777 == 0o666


# --- a lock held by another process ---


@pytest.fixture
def held_lock(engine):
    """The journal's lock, held by another open file description."""
    engine.queue_dac_block("A", "t", "h", "s")
    fd = os.open(LOCK, os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    yield fd
    os.close(fd)


def test_waiting_for_the_lock_ends_with_a_timeout(engine, held_lock, monkeypatch):
    monkeypatch.setenv("TARVEX_JOURNAL_LOCK_TIMEOUT", "0.2")
    message = "timed out after 0.2 s waiting for the journal's lock, held by another process (os error 110)"
    with pytest.raises(TimeoutError) as raised:
        engine.queue_dac_block("B", "t", "h", "s")
    assert raised.value.errno == errno.ETIMEDOUT
    assert str(raised.value) == "Failed to write ledger journal: " + message
    with pytest.raises(TimeoutError) as raised:
        engine.flush_offline_queue()
    assert str(raised.value) == "Failed to flush ledger queue: " + message
    # The count takes no lock.
    assert engine.get_pending_ledger_count() == 1
    assert journal_bytes() == line("A")


def test_other_threads_run_while_an_append_waits(engine, held_lock, monkeypatch):
    monkeypatch.setenv("TARVEX_JOURNAL_LOCK_TIMEOUT", "60")
    # The lock's holder is a Python thread of this process: it can let go
    # only if the waiting append does not keep the interpreter lock.
    waiting = threading.Event()

    def let_go():
        waiting.wait()
        time.sleep(0.2)
        fcntl.flock(held_lock, fcntl.LOCK_UN)

    thread = threading.Thread(target=let_go)
    thread.start()
    waiting.set()
    engine.queue_dac_block("B", "t", "h", "s")
    thread.join()
    assert journal_bytes() == line("A") + line("B")


WAITER = """
import signal, sys
# Started in the background, the test run (and so this child) may have
# SIGINT ignored, and Python then installs no handler for it.
signal.signal(signal.SIGINT, signal.default_int_handler)
from tarvex_core_rs import TarvexEngine
engine = TarvexEngine()
try:
    engine.queue_dac_block("B", "t", "h", "s")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_ends_the_wait(held_lock, tmp_path):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(WAITER)],
        env={**os.environ, "TARVEX_JOURNAL_LOCK_TIMEOUT": "600"},
        stdout=subprocess.PIPE,
        text=True,
    )
    # Wait until the child has the lock file open: it is then waiting for it.
    lock = os.path.realpath(LOCK)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            fds = os.listdir(f"/proc/{child.pid}/fd")
            if any(os.path.realpath(f"/proc/{child.pid}/fd/{fd}") == lock for fd in fds):
                break
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    assert out == "interrupted\n"
    assert journal_bytes() == line("A")
