"""A tamper-evident audit trail: one signed block per decision.

The trail is an append-only file of JSON lines (``trail.jsonl`` in the
trail's directory, ``.tarvex`` by default). Each block holds its sequence
number, an entry ID, the time, a summary of the verdict, a keyed digest of
the payload (HMAC-SHA256 under a key derived from the trail's key, so that
short payloads cannot be guessed from it; the payload itself is never
stored), the previous block's chain hash, its own chain hash over all of
these, and a signature of that chain hash: Ed25519 with the private key
written by ``tarvex keygen``, or HMAC-SHA256 with a shared secret read from
a file or the environment.

Several processes may append to one trail: each writer takes the trail's
own lock (``trail.lock``, never the journal's), reads the last block and
appends the next ones, so the file is one chain in the order of the appends.
Each block is also queued in the engine's offline journal (its entry ID,
time, chain hash and signature). An acknowledged block is on disk: a writer's
committer thread builds the blocks in the core (``tarvex._native``), writes
and syncs them, and only then completes the appends (see :class:`Trail`).

:func:`verify` checks every block's contents, signature and link and every
seal, and lists each problem with its line: edited, inserted, missing or
reordered blocks, repeated or moved seals, a torn last line, and blocks a
writer stopped before sealing, which :func:`reseal` (``tarvex trail
reseal``) seals again with the writer's key. Blocks cut off the end leave a
valid shorter chain behind: :meth:`Trail.head` signs the count and last
chain hash, for the operator to keep elsewhere, and :func:`verify` checks
the trail against it.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import datetime
import errno
import fcntl
import hashlib
import hmac
import itertools
import json
import logging
import os
import stat
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any

from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from collections.abc import Mapping

log = logging.getLogger("tarvex")

TRAIL_FILE = "trail.jsonl"
JOURNAL_PATH = os.path.join(".tarvex", "ledger.journal")  # the engine's, as it resolves it
LOCK_FILE = "trail.lock"
GENESIS = "0" * 64
ED25519 = "ed25519"
HMAC_SHA256 = "hmac-sha256"

# The fields of a block, in the order they are written.
FIELDS = ("seq", "entry_id", "time", "verdict", "digest", "prev", "alg", "chain", "sig")
_CHAINED = FIELDS[:-2]  # what the chain hash covers

# The fields of a seal: one signature over several blocks (see Trail's batch).
SEAL_FIELDS = ("seal", "blocks", "last_seq", "last_chain", "alg", "sig")

_DIGEST_LABEL = b"tarvex trail payload digest"
_HEAD_LABEL = "tarvex trail head"
_SEAL_LABEL = "tarvex trail seal"


class TrailKeyError(TarvexError, ValueError):
    """A key that cannot be used: missing, unreadable or malformed."""


def _engine():
    from tarvex_core_rs import TarvexEngine

    return TarvexEngine()


def _read_key_file(path: str, what: str, secret: bool = False,
                   allow_unsafe: bool = False) -> str:
    """The text of a key file. A secret one (a private key, an HMAC secret)
    must be the file itself, not a symbolic link, and readable and writable by
    its owner only, unless `allow_unsafe`: a link can be repointed and a
    loose mode lets others read or replace the key."""
    checked = secret and not allow_unsafe
    flags = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)
    if checked:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    hint = ("; or allow it with allow_unsafe=True (the command's "
            "--allow-unsafe-key-file)")
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        if checked and error.errno == errno.ELOOP and os.path.islink(path):
            raise TrailKeyError(f"{path}: the {what} file is a symbolic link; name the file "
                                f"itself{hint}") from None
        raise TrailKeyError(f"cannot read {what} {path}: {error.strerror or error}") from None
    try:
        with os.fdopen(descriptor, "rb") as handle:
            if checked:
                mode = os.fstat(descriptor).st_mode
                if stat.S_ISREG(mode) and mode & 0o077:
                    raise TrailKeyError(
                        f"{path}: the {what} file is open to group or others (mode "
                        f"{stat.S_IMODE(mode):04o}); make it private with chmod 600{hint}")
            raw = handle.read()
    except OSError as error:
        raise TrailKeyError(f"cannot read {what} {path}: {error.strerror or error}") from None
    try:
        return raw.decode("utf-8").strip("\r\n")
    except UnicodeDecodeError:
        raise TrailKeyError(f"{path}: {what} is not UTF-8 text") from None


def _is_hex(text: str, length: int) -> bool:
    return len(text) == length and all(c in "0123456789abcdefABCDEF" for c in text)


class TrailKey:
    """What signs or checks the trail's blocks. Never shows its secret."""

    __slots__ = ("algorithm", "_secret", "_public", "_digest_key", "_engine")

    def __init__(self, algorithm: str, *, secret: str | None = None,
                 public: str | None = None, engine: Any = None) -> None:
        self.algorithm = algorithm
        self._secret = secret
        self._public = public
        self._engine = engine
        self._digest_key: bytes | None = None
        if secret is not None:
            material = bytes.fromhex(secret) if algorithm == ED25519 else secret.encode()
            self._digest_key = hmac.new(material, _DIGEST_LABEL, hashlib.sha256).digest()

    def __repr__(self) -> str:
        kind = "signing" if self.can_sign else "verifying"
        return f"TrailKey({self.algorithm}, {kind})"

    @property
    def engine(self) -> Any:
        if self._engine is None:
            self._engine = _engine()
        return self._engine

    @property
    def can_sign(self) -> bool:
        return self._secret is not None

    # --- loading ---

    @classmethod
    def ed25519_private(cls, path: str, *, engine: Any = None,
                        allow_unsafe: bool = False) -> TrailKey:
        """The private key file written by ``tarvex keygen`` (64 hexadecimal
        characters). Refused when it is a symbolic link or open to group or
        others, unless `allow_unsafe`."""
        text = _read_key_file(path, "Ed25519 private key", True, allow_unsafe).strip()
        if not _is_hex(text, 64):
            raise TrailKeyError(f"{path}: not an Ed25519 private key (64 hexadecimal "
                                "characters, as tarvex keygen writes it)")
        key = cls(ED25519, secret=text.lower(), engine=engine)
        if key.engine.sign_ed25519("tarvex key check", key._secret) is None:
            raise TrailKeyError(f"{path}: the Ed25519 private key is not usable")
        return key

    @classmethod
    def ed25519_public(cls, path: str, *, engine: Any = None) -> TrailKey:
        """A public key file (``tarvex_ed25519.pub`` of ``tarvex keygen``)."""
        text = _read_key_file(path, "Ed25519 public key").strip()
        if not _is_hex(text, 64):
            raise TrailKeyError(f"{path}: not an Ed25519 public key (64 hexadecimal "
                                "characters, as tarvex keygen writes it)")
        return cls(ED25519, public=text.lower(), engine=engine)

    @classmethod
    def hmac_secret(cls, secret: str, *, engine: Any = None) -> TrailKey:
        if not secret:
            raise TrailKeyError("the HMAC secret is empty")
        return cls(HMAC_SHA256, secret=secret, engine=engine)

    @classmethod
    def hmac_file(cls, path: str, *, engine: Any = None, allow_unsafe: bool = False) -> TrailKey:
        """A shared secret: the text of the file, without its final line end.
        Refused when the file is a symbolic link or open to group or others,
        unless `allow_unsafe`."""
        secret = _read_key_file(path, "HMAC secret", True, allow_unsafe)
        if not secret:
            raise TrailKeyError(f"{path}: the HMAC secret file is empty")
        return cls.hmac_secret(secret, engine=engine)

    @classmethod
    def hmac_env(cls, name: str, *, engine: Any = None) -> TrailKey:
        """A shared secret from the environment variable ``name``."""
        secret = os.environ.get(name)
        if not secret:
            raise TrailKeyError(f"the environment variable {name} holding the HMAC secret "
                                "is not set or empty")
        return cls.hmac_secret(secret, engine=engine)

    # --- use ---

    def sign(self, message: str) -> str:
        if self._secret is None:
            raise TrailKeyError("a public key cannot sign")
        if self.algorithm == ED25519:
            signature = self.engine.sign_ed25519(message, self._secret)
        else:
            signature = self.engine.sign_chain_hash(message, self._secret)
        if signature is None:  # pragma: no cover - keys are checked when loaded
            raise TrailKeyError("the key did not sign")
        return signature

    def verify(self, message: str, signature: str) -> bool:
        if self.algorithm == ED25519:
            if self._public is None:
                raise TrailKeyError("an Ed25519 trail is checked with its public key")
            return self.engine.verify_ed25519(message, signature, self._public)
        assert self._secret is not None
        return self.engine.verify_chain_hash(message, signature, self._secret)

    def digest(self, payload: bytes) -> str:
        assert self._digest_key is not None
        return hmac.new(self._digest_key, payload, hashlib.sha256).hexdigest()


_CANONICAL = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode
_COMPACT = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def _canonical(fields: Mapping[str, Any]) -> str:
    return _CANONICAL(fields)


def chain_hash(block: Mapping[str, Any]) -> str:
    """The chain hash of a block: SHA-256 of the canonical JSON of its chained fields."""
    covered = {name: block[name] for name in _CHAINED}
    return hashlib.sha256(_canonical(covered).encode("utf-8")).hexdigest()


def _line(block: Mapping[str, Any]) -> bytes:
    ordered = {name: block[name] for name in FIELDS}
    return (_COMPACT(ordered) + "\n").encode()


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")


# A block waiting for the committer: entry ID, time.time_ns(), verdict,
# payload, the future its submitter waits on, and that future's event loop
# (None for a concurrent.futures.Future).
_Queued = tuple[str, int, "Mapping[str, Any]", bytes, Any, Any]

class _Process:
    """This process's ID and the random half of its entry IDs, renewed in a
    forked child (cheaper than asking the system at every block)."""

    pid = os.getpid()
    prefix = os.urandom(8).hex()

    @classmethod
    def renew(cls) -> None:
        cls.pid = os.getpid()
        cls.prefix = os.urandom(8).hex()


_TRAILS: weakref.WeakSet[Trail] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    """A child of a fork has none of its parent's threads: the committer and
    whatever lock it held at the fork are the parent's. Each trail gets fresh
    locks and an empty queue (the queued blocks are the parent's to write)."""
    _Process.renew()
    for trail in list(_TRAILS):
        trail._mutex = threading.Lock()
        trail._queue_lock = threading.Lock()
        trail._wake = threading.Condition(trail._queue_lock)
        trail._queue = []
        trail._committer = None
        trail._committer_idle = False


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
_ID_COUNTER = itertools.count()


def _entry_id() -> str:
    """A new entry ID: 32 hexadecimal characters, a random half drawn once
    per process and a counter (cheaper than a UUID per block, and as
    unique)."""
    return f"{_Process.prefix}{next(_ID_COUNTER):016x}"


def _complete(queued: list[_Queued], error: BaseException | None) -> None:
    """Completes the futures of ``queued``: those of an event loop with one
    call scheduled on it, the others here."""
    by_loop: dict[Any, list[Any]] = {}
    for item in queued:
        future, loop = item[4], item[5]
        if loop is None:
            if error is None:
                future.set_result(None)
            else:
                future.set_exception(error)
        else:
            by_loop.setdefault(loop, []).append(future)
    for loop, futures in by_loop.items():
        try:
            loop.call_soon_threadsafe(_settle, futures, error)
        except RuntimeError:  # the loop is closed: no one is waiting
            pass


def _settle(futures: list[asyncio.Future[None]], error: BaseException | None) -> None:
    for future in futures:
        if future.done():  # cancelled
            continue
        if error is None:
            future.set_result(None)
        else:
            future.set_exception(error)


def _head_message(count: int, chain: str) -> str:
    return f"{_HEAD_LABEL}:{count}:{chain}"


def seal_root(covered: list[tuple[int, str]]) -> str:
    """What a seal signs for: SHA-256 over the sequence numbers and chain
    hashes of the blocks it covers, in order."""
    return hashlib.sha256(_canonical([[seq, chain] for seq, chain in covered]).encode()
                          ).hexdigest()


def _seal_message(root: str) -> str:
    return f"{_SEAL_LABEL}:{root}"


def _seal_line(seal: Mapping[str, Any]) -> bytes:
    ordered = {name: seal[name] for name in SEAL_FIELDS}
    return (_COMPACT(ordered) + "\n").encode()


_BATCHING: weakref.WeakSet[Trail] = weakref.WeakSet()
_IDLE_SECONDS = 1.0  # a committer thread with nothing to do for this long ends


@atexit.register
def _seal_at_exit() -> None:
    for trail in list(_BATCHING):
        try:
            trail.seal()
        except OSError as error:  # pragma: no cover - reported, nothing else to do
            log.error("tarvex: trail seal not written at exit: %s", error)


class Trail:
    """Appends signed blocks to the trail in ``directory`` (created if missing).

    ``journal``: also queue each block in the engine's offline journal
    (``.tarvex/ledger.journal`` in the current directory).

    ``batch``: with 1 (the default) each block carries its own signature.
    With more, blocks are written at once without one (``"sig": null``) and
    a seal line signs them together: SHA-256 over the sequence numbers and
    chain hashes of the blocks it covers (this writer's own blocks since its
    last seal), signed with the trail's key. A seal is written when ``batch``
    blocks are waiting, ``batch_delay`` seconds after the first of them, and
    at :meth:`close`, :meth:`head` and interpreter exit. Each block stays
    verifiable on its own: its chain hash, its link, and the seal that lists
    it. A block is queued in the journal when its seal is written, with the
    seal's signature. Ed25519 signing costs about 30 us, so batching is what
    makes an Ed25519 trail cheap; an HMAC signature costs about 1 us.

    Durability: :meth:`append` returns once its block (and, with ``batch``
    1, its journal record) is on disk. :meth:`submit` only queues the block
    and returns a future, for a caller that must not block (the ASGI guard
    awaits it off the event loop). The writer's committer thread takes what
    is queued, builds and signs the blocks, writes them with one write under
    the trail's lock, writes the seals that are due (signing happens there,
    never on the submitting thread), forces the trail to disk with one
    ``fdatasync`` for all of them (group commit), appends their journal
    records with one write and one sync, and completes their futures.
    """

    def __init__(self, key: TrailKey, directory: str = ".tarvex", *, journal: bool = True,
                 batch: int = 1, batch_delay: float = 0.05) -> None:
        if batch < 1:
            raise ValueError("batch must be at least 1")
        if batch_delay <= 0:
            raise ValueError("batch_delay must be positive")
        self._pid = -1
        self._fd = -1
        self._lock_fd = -1
        if not key.can_sign:
            raise TrailKeyError("the trail needs a signing key (a private key or an HMAC secret)")
        self.key = key
        self.directory = directory
        self.path = os.path.join(directory, TRAIL_FILE)
        self.lock_path = os.path.join(directory, LOCK_FILE)
        self.journal = journal
        # _mutex guards the file and the blocks written (the committer, seal,
        # head and close take it); _queue_lock only the queue, so that a
        # submitting thread never waits for a write, a signature or a sync.
        self._mutex = threading.Lock()
        self._queue_lock = threading.Lock()
        self._wake = threading.Condition(self._queue_lock)
        self._queue: list[_Queued] = []
        self._size = -1  # file size after our last append, when we know it
        self._last = (0, GENESIS)  # sequence number and chain hash of the last block
        self.batch = batch
        self.batch_delay = batch_delay
        # This writer's blocks waiting for a seal: (seq, chain, entry ID, time).
        self._unsealed: list[tuple[int, str, str, str]] = []
        self._first_unsealed = 0.0  # monotonic time the oldest waiting block was written
        self._committer: threading.Thread | None = None
        self._committer_pid = -1
        self._closing = False
        self._new_file = False  # the trail's name is not yet synced in its directory
        os.makedirs(directory, exist_ok=True)
        if journal:
            self.key.engine  # noqa: B018 - the engine creates the journal's directory
        self._open()
        _TRAILS.add(self)
        if batch > 1:
            _BATCHING.add(self)

    def _open(self) -> None:
        # Per process: a lock on a descriptor inherited through fork would be
        # shared with the parent and exclude nothing.
        self._close()
        self._lock_fd = os.open(self.lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        self._fd = os.open(self.path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC,
                           0o600)
        if self._pid != os.getpid():
            # Blocks a parent wrote are the parent's to seal.
            self._unsealed = []
        self._pid = os.getpid()
        self._size = -1
        self._new_file = self._new_file or os.fstat(self._fd).st_size == 0

    def _close(self) -> None:
        for fd in (self._fd, self._lock_fd):
            if fd >= 0 and self._pid == os.getpid():
                os.close(fd)
        self._fd = self._lock_fd = -1

    def close(self) -> None:
        """Writes what is queued, seals the blocks still waiting, waits for
        everything to be on disk, then closes the files."""
        with self._queue_lock:
            committer = self._committer if self._committer_pid == os.getpid() else None
            self._closing = True
            self._wake.notify_all()
        if committer is not None and committer is not threading.current_thread():
            committer.join()
        with self._mutex:
            if self._pid == os.getpid() and self._fd >= 0:
                self._drain_locked(whole=True)
            self._close()

    def __del__(self) -> None:
        try:
            self._close()
        except OSError:  # pragma: no cover
            pass

    def _tail(self, size: int) -> tuple[int, str]:
        """The last block's sequence number and chain hash; a torn last line
        (an append that failed part-way) is cut off first."""
        if size == 0:
            return 0, GENESIS
        chunk = 4096
        while True:
            start = max(0, size - chunk)
            data = os.pread(self._fd, size - start, start)
            end = data.rfind(b"\n")
            if end < 0 and start > 0:
                chunk *= 2
                continue
            if end != len(data) - 1:  # torn last line
                os.ftruncate(self._fd, start + end + 1)
                return self._tail(start + end + 1)
            begin = data.rfind(b"\n", 0, end) + 1
            if begin == 0 and start > 0:
                chunk *= 2
                continue
            block = json.loads(data[begin:end])
            if "seal" in block:  # a seal records the last block when it was written
                return int(block["last_seq"]), str(block["last_chain"])
            return int(block["seq"]), str(block["chain"])

    def append(self, verdict: Mapping[str, Any], payload: bytes) -> str:
        """Appends one block recording ``verdict`` (a summary, never the
        payload) for ``payload``; returns its entry ID once the block is on
        disk. OSError when the trail or the journal cannot be written."""
        entry_id, durable = self.submit(verdict, payload)
        durable.result()
        return entry_id

    def submit(self, verdict: Mapping[str, Any], payload: bytes
               ) -> tuple[str, concurrent.futures.Future[None]]:
        """Queues one block recording ``verdict`` for ``payload`` and returns
        its entry ID at once, with a future that completes when the block is
        on disk, or fails with the OSError that kept it from getting there.
        The block's time is the time of this call."""
        durable: concurrent.futures.Future[None] = concurrent.futures.Future()
        return self._enqueue(verdict, payload, durable, None), durable

    def submit_async(self, verdict: Mapping[str, Any], payload: bytes
                     ) -> tuple[str, asyncio.Future[None]]:
        """As :meth:`submit`, from a coroutine: the future belongs to the
        running loop, and the committer completes the futures of one loop in
        one call scheduled on it."""
        loop = asyncio.get_running_loop()
        durable: asyncio.Future[None] = loop.create_future()
        return self._enqueue(verdict, payload, durable, loop), durable

    def _enqueue(self, verdict: Mapping[str, Any], payload: bytes, durable: Any,
                 loop: asyncio.AbstractEventLoop | None) -> str:
        entry_id = _entry_id()
        queued = (entry_id, time.time_ns(), verdict, payload, durable, loop)
        with self._queue_lock:
            self._queue.append(queued)
            if self._committer is None or self._committer_pid != _Process.pid:
                self._start_committer()
            elif self._committer_idle:
                self._wake.notify()
        return entry_id

    # --- the committer thread ---

    _committer_idle = False

    def _start_committer(self) -> None:
        """Starts this process's committer (queue lock held)."""
        if self._committer_pid not in (-1, os.getpid()):
            # A child of a fork: the parent's thread and queue are not here.
            self._queue = self._queue[-1:]
        self._closing = False
        self._committer_pid = os.getpid()
        self._committer = threading.Thread(target=self._run_committer, daemon=True,
                                           name="tarvex-trail-commit")
        self._committer.start()

    def _seal_is_due(self) -> bool:
        return bool(self._unsealed) and (
            len(self._unsealed) >= self.batch
            or time.monotonic() - self._first_unsealed >= self.batch_delay)

    def _run_committer(self) -> None:
        me = threading.current_thread()
        while True:
            with self._queue_lock:
                while not (self._queue or self._closing or self._seal_is_due()):
                    self._committer_idle = True
                    if self._unsealed:
                        self._wake.wait(max(0.0, self._first_unsealed + self.batch_delay
                                            - time.monotonic()))
                    elif not self._wake.wait(_IDLE_SECONDS) and not self._queue:
                        # Idle: the thread ends, the next block starts another.
                        self._committer_idle = False
                        if self._committer is me:
                            self._committer = None
                        return
                    self._committer_idle = False
                if self._committer is not me:
                    return
                if self._closing and not self._queue:
                    self._committer = None
                    return
            with self._mutex:
                if self._pid != os.getpid():
                    self._open()
                if self._fd < 0:
                    return
                late = bool(self._unsealed) and (time.monotonic() - self._first_unsealed
                                                 >= self.batch_delay)
                self._drain_locked(whole=late)

    def _drain_locked(self, whole: bool) -> None:
        """Writes the queued blocks and the seals that are due (all waiting
        blocks when ``whole``), syncs them, queues their journal records and
        completes their futures (mutex held)."""
        with self._queue_lock:
            queued, self._queue = self._queue, []
        try:
            records = self._write_blocks(queued) if queued else []
            try:
                if self._unsealed and (whole or len(self._unsealed) >= self.batch):
                    records += self._write_seal_locked(whole)
            except OSError as error:
                # Retried with the next block or at close; the blocks stay
                # unsealed until then, which verify reports.
                log.error("tarvex: trail seal not written: %s", error)
                self._first_unsealed = time.monotonic()
            self._commit(records)
        except Exception as error:  # noqa: BLE001 - the submitters get it, the thread goes on
            _complete(queued, error)
            return
        _complete(queued, None)

    def _write_blocks(self, queued: list[_Queued]) -> list[tuple[str, str, str, str]]:
        """Builds, signs and writes the queued blocks with one write under
        the trail's lock; returns the journal records of those signed one by
        one."""
        records: list[tuple[str, str, str, str]] = []
        fcntl.flock(self._lock_fd, fcntl.LOCK_EX)
        try:
            size = os.fstat(self._fd).st_size
            if size != self._size:
                self._last = self._tail(size)
                size = os.fstat(self._fd).st_size
            seq, prev = self._last
            lines, blocks = self._build(queued, seq, prev)
            written = [(seq + i + 1, chain, item[0], when_text, signature)
                       for i, (item, (when_text, chain, signature))
                       in enumerate(zip(queued, blocks))]
            if written:
                seq, prev = written[-1][0], written[-1][1]
            self._write(lines, size)
            self._last = (seq, prev)
        except BaseException:
            self._size = -1
            raise
        finally:
            fcntl.flock(self._lock_fd, fcntl.LOCK_UN)
        for seq, chain, entry_id, when_text, signature in written:
            if self.batch == 1:
                if self.journal:
                    records.append((entry_id, when_text, chain, signature))
            else:
                if not self._unsealed:
                    self._first_unsealed = time.monotonic()
                self._unsealed.append((seq, chain, entry_id, when_text))
        return records

    def _build(self, queued: list[_Queued], seq: int, prev: str
               ) -> tuple[bytes, list[tuple[str, str, str | None]]]:
        """The lines of the queued blocks, chained from (seq, prev), built
        in the core; and each block's time text, chain hash and signature."""
        from tarvex import _native

        key = self.key
        assert key._secret is not None and key._digest_key is not None
        items: list[tuple[str, int, Any, bytes]] = [
            (entry_id, when, verdict, payload)
            for entry_id, when, verdict, payload, _, _ in queued]
        try:
            return _native.trail_blocks(items, seq, prev, key.algorithm, key._secret,
                                        key._digest_key, self.batch == 1)
        except TypeError:
            # A verdict holding what only Python's JSON writer writes (a
            # float): its two texts are made here.
            items = [(entry_id, when, (_canonical(dict(verdict)), _COMPACT(dict(verdict))),
                      payload) for entry_id, when, verdict, payload in items]
            return _native.trail_blocks(items, seq, prev, key.algorithm, key._secret,
                                        key._digest_key, self.batch == 1)

    def _commit(self, records: list[tuple[str, str, str, str]]) -> None:
        """Forces what was written to disk, then queues the journal records."""
        from tarvex import _native

        fd = self._fd
        if fd < 0:
            if records and self.journal:
                _native.journal_append(JOURNAL_PATH, records)
            return
        # One call: the trail's sync and the journal's append and sync run
        # side by side, without the interpreter lock.
        try:
            _native.trail_commit(fd, JOURNAL_PATH, records if self.journal else [])
        except OSError as error:
            if "ledger journal" in str(error):
                raise
            raise OSError(error.errno, f"trail not synced: {error.strerror}") from None
        if self._new_file:
            _sync_directory(self.directory)
            self._new_file = False

    def _write(self, line: bytes, size: int) -> None:
        """Appends one line at ``size`` (the file's size, under the lock)."""
        written = os.write(self._fd, line)
        if written != len(line):
            # A short write (a full disk): cut the torn line off.
            os.ftruncate(self._fd, size)
            raise OSError(f"short write to {self.path}")
        self._size = size + len(line)

    def _write_seal(self, whole: bool = False) -> list[tuple[str, str, str, str]]:
        """Writes the seal of this writer's waiting blocks, ``batch`` at a
        time unless ``whole`` (mutex and file lock held); returns their
        journal records, with the seal's signature."""
        if not self._unsealed:
            return []
        records: list[tuple[str, str, str, str]] = []
        while len(self._unsealed) > self.batch or (not whole and len(self._unsealed) == self.batch):
            records += self._write_one_seal(self.batch)
        if whole and self._unsealed:
            records += self._write_one_seal(len(self._unsealed))
        return records

    def _write_one_seal(self, count: int) -> list[tuple[str, str, str, str]]:
        covered = self._unsealed[:count]
        size = os.fstat(self._fd).st_size
        if size != self._size:
            self._last = self._tail(size)
            size = os.fstat(self._fd).st_size
        root = seal_root([(seq, chain) for seq, chain, _, _ in covered])
        seal = {"seal": root, "blocks": [[seq, chain] for seq, chain, _, _ in covered],
                "last_seq": self._last[0], "last_chain": self._last[1],
                "alg": self.key.algorithm, "sig": self.key.sign(_seal_message(root))}
        self._write(_seal_line(seal), size)
        self._unsealed = self._unsealed[count:]
        if self._unsealed:
            self._first_unsealed = time.monotonic()
        if not self.journal:
            return []
        return [(entry_id, when, chain, seal["sig"]) for _, chain, entry_id, when in covered]

    def _write_seal_locked(self, whole: bool = True) -> list[tuple[str, str, str, str]]:
        """Writes the seal of the waiting blocks (mutex held, file lock taken
        here); returns their journal records."""
        if not self._unsealed:
            return []
        fcntl.flock(self._lock_fd, fcntl.LOCK_EX)
        try:
            return self._write_seal(whole)
        except BaseException:
            self._size = -1
            raise
        finally:
            fcntl.flock(self._lock_fd, fcntl.LOCK_UN)

    def seal(self) -> None:
        """Writes what is queued and the seal of the blocks still waiting for
        one, now, and waits for them to be on disk."""
        with self._mutex:
            if self._pid != os.getpid() or self._fd < 0:
                return
            self._drain_locked(whole=True)

    def head(self) -> dict[str, Any]:
        """A signed statement of the trail's length and last chain hash (the
        blocks queued or waiting for a seal are written and sealed first)."""
        with self._mutex:
            if self._pid != os.getpid():
                self._open()
            self._drain_locked(whole=True)
            fcntl.flock(self._lock_fd, fcntl.LOCK_SH)
            try:
                count, chain = self._tail(os.fstat(self._fd).st_size)
            finally:
                fcntl.flock(self._lock_fd, fcntl.LOCK_UN)
        return sign_head(self.key, count, chain)


def _sync_directory(directory: str) -> None:
    """Forces a new file's name in ``directory`` to disk; file systems that
    cannot sync a directory are let be."""
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def sign_head(key: TrailKey, count: int, chain: str) -> dict[str, Any]:
    return {"count": count, "chain": chain, "time": _now(), "alg": key.algorithm,
            "sig": key.sign(_head_message(count, chain))}


def read_head(directory: str, key: TrailKey) -> dict[str, Any]:
    """The signed head of the trail in ``directory``, read without appending."""
    path = os.path.join(directory, TRAIL_FILE)
    blocks, _seals, problems = _parse(path)
    if problems:
        raise ValueError(problems[0].text)
    last = blocks[-1][1] if blocks else {"seq": 0, "chain": GENESIS}
    return sign_head(key, len(blocks), last["chain"])


class Problem:
    """One thing :func:`verify` found wrong, at one line of the trail.

    ``kind``: ``"edited"`` (a line that is not a block or seal as the trail
    writes it), ``"torn"`` (the last line cut short: an append a crash or a
    full disk interrupted), ``"chain"`` (a block's contents do not match its
    chain hash), ``"signature"``, ``"seal"`` (a seal that does not match the
    blocks it lists or whose signature does not verify), ``"seal-repeated"``
    (a seal duplicated or replayed), ``"seal-order"`` (a seal out of its
    place), ``"unsealed"`` (a block no seal signs: its writer stopped before
    sealing it, or it was added; ``tarvex trail reseal`` seals such blocks
    again with the writer's key), ``"link"`` (a block missing, inserted,
    replaced or reordered) and ``"head"`` (the trail against a kept head).
    """

    __slots__ = ("line", "kind", "text")

    def __init__(self, line: int | None, kind: str, text: str) -> None:
        self.line = line
        self.kind = kind
        self.text = text

    def __repr__(self) -> str:
        return f"Problem({self.line}, {self.kind!r}, {self.text!r})"

    def __str__(self) -> str:
        return self.text


class Verification:
    """What :func:`verify` found: ``ok``, the number of blocks read, every
    problem in line order (``problems``), and the line number and sentence
    of the one that explains the others best (``line``, ``problem``): an
    unreadable line first, then an edited block or seal, then a block no
    seal signs, then a break in the order, then the kept head."""

    __slots__ = ("ok", "count", "line", "problem", "problems")

    def __init__(self, count: int, problems: list[Problem] | None = None) -> None:
        found = problems or []
        self.problems = sorted(found, key=lambda p: (p.line is None, p.line or 0))
        self.ok = not found
        self.count = count
        first = found[0] if found else None
        self.line = first.line if first else None
        self.problem = first.text if first else None

    def __repr__(self) -> str:
        return (f"Verification(ok={self.ok}, count={self.count}, "
                f"problems={[p.text for p in self.problems]!r})")


Numbered = list[tuple[int, dict[str, Any]]]  # (line number, block or seal)


def _parse(path: str) -> tuple[Numbered, Numbered, list[Problem]]:
    """The trail's blocks and seals with their line numbers, and the lines
    that are neither as the trail writes them."""
    with open(path, "rb") as handle:
        data = handle.read()
    lines = data.split(b"\n")
    torn = lines.pop()  # empty when the file ends with a line feed
    blocks: Numbered = []
    seals: Numbered = []
    problems: list[Problem] = []
    for number, raw in enumerate(lines, 1):
        try:
            item = json.loads(raw)
            if isinstance(item, dict) and tuple(item) == SEAL_FIELDS:
                well_formed, kind = _seal_line(item) == raw + b"\n", seals
            else:
                well_formed = (isinstance(item, dict) and tuple(item) == FIELDS
                               and _line(item) == raw + b"\n")
                kind = blocks
        except (ValueError, TypeError):
            well_formed = False
        if not well_formed:
            problems.append(Problem(number, "edited", f"line {number}: not a block as the "
                                    "trail writes it (edited)"))
            continue
        kind.append((number, item))
    if torn:
        number = len(lines) + 1
        problems.append(Problem(number, "torn", f"line {number}: incomplete last line "
                                "(an append cut short by a crash or a full disk, or edited)"))
    return blocks, seals, problems


def _seal_pairs(seal: Mapping[str, Any]) -> list[tuple[int, str]] | None:
    pairs = seal["blocks"]
    if not isinstance(pairs, list) or not pairs:
        return None
    out = []
    for pair in pairs:
        if (not isinstance(pair, list) or len(pair) != 2 or not isinstance(pair[0], int)
                or not isinstance(pair[1], str)):
            return None
        out.append((pair[0], pair[1]))
    return out


def _by_line(problems: list[Problem]) -> list[Problem]:
    return sorted(problems, key=lambda p: p.line or 0)


def _check_seals(entries: list[tuple[int, bool, dict[str, Any]]], key: TrailKey,
                 content: list[Problem], order: list[Problem]
                 ) -> tuple[set[tuple[int, str]], set[int]]:
    """Checks every seal in file order (an edited or repeated one goes to
    ``content``, one out of its place to ``order``); returns the (seq, chain)
    pairs valid seals sign and the sequence numbers any seal lists."""
    signed: set[tuple[int, str]] = set()
    listed: set[int] = set()
    line_of: dict[tuple[Any, Any], int] = {}  # every block's (seq, chain) and line
    for number, is_seal, item in entries:
        if not is_seal:
            line_of.setdefault((item["seq"], item["chain"]), number)
    last: tuple[Any, Any] = (0, GENESIS)  # the last block above the current line
    roots: dict[str, int] = {}  # the root of each valid seal, and its line
    for number, is_seal, item in entries:
        if not is_seal:
            last = (item["seq"], item["chain"])
            continue
        pairs = _seal_pairs(item)
        if pairs is None or seal_root(pairs) != item["seal"]:
            content.append(Problem(number, "seal", f"line {number}: the seal does not match "
                                   "the blocks it lists (edited)"))
            continue
        if not isinstance(item["sig"], str) or not key.verify(_seal_message(item["seal"]),
                                                              item["sig"]):
            content.append(Problem(number, "seal", f"line {number}: the seal's signature does "
                                   "not verify (edited, or signed with another key)"))
            continue
        listed.update(seq for seq, _ in pairs)
        if item["seal"] in roots:
            content.append(Problem(number, "seal-repeated", f"line {number}: the seal of line "
                                   f"{roots[item['seal']]} appears again (duplicated or "
                                   "replayed)"))
            continue
        again = [seq for seq, chain in pairs if (seq, chain) in signed]
        if again:
            content.append(Problem(number, "seal-repeated", f"line {number}: a seal signs "
                                   f"block {again[0]} again (duplicated or replayed)"))
            continue
        roots[item["seal"]] = number
        signed.update(pairs)
        # A block it signs, or the block that was last when it was written,
        # found below it: the seal was moved (a missing block is the chain's
        # problem, reported there).
        below = [seq for seq, chain in pairs if line_of.get((seq, chain), 0) > number]
        recorded = (item["last_seq"], item["last_chain"])
        if below or (recorded != last and recorded in line_of and recorded != (0, GENESIS)):
            what = (f"signs block {below[0]}, which comes after it" if below else
                    f"was written after block {item['last_seq']}, which comes after it")
            order.append(Problem(number, "seal-order", f"line {number}: the seal {what} "
                                 "(moved, reordered or replayed)"))
    return signed, listed


def verify(directory: str, key: TrailKey, head: Mapping[str, Any] | None = None
           ) -> Verification:
    """Checks the trail in ``directory``: every block's chain hash, its
    signature (its own, or that of the seal that lists it), sequence number
    and link to its predecessor, every seal (its blocks, signature, and
    place: a duplicated, replayed or moved seal is a problem), and, given a
    kept ``head`` (from :meth:`Trail.head`), that no block was cut off the
    end. Every problem is reported with its line, not only the first: after
    a break in the chain, checking goes on from the block found there.
    Trails whose blocks are all signed one by one and trails with seals are
    read alike."""
    path = os.path.join(directory, TRAIL_FILE)
    numbered, seals, problems = _parse(path)
    count = len(numbered)
    entries = sorted([(n, False, b) for n, b in numbered] + [(n, True, x) for n, x in seals],
                     key=lambda entry: entry[0])
    content: list[Problem] = []
    order: list[Problem] = []
    signed, listed = _check_seals(entries, key, content, order)
    unsealed: list[Problem] = []
    for number, block in numbered:
        if chain_hash(block) != block["chain"]:
            content.append(Problem(number, "chain", f"line {number}: the block's contents do "
                                   "not match its chain hash (edited)"))
            continue
        if block["sig"] is not None:
            if not isinstance(block["sig"], str) or not key.verify(block["chain"], block["sig"]):
                content.append(Problem(number, "signature", f"line {number}: the signature "
                                       "does not verify (edited, or signed with another key)"))
            continue
        seq = block["seq"] if isinstance(block["seq"], int) else None
        if (seq, block["chain"]) in signed:
            continue
        if seq in listed:
            unsealed.append(Problem(number, "chain", f"line {number}: block {block['seq']} "
                                    "differs from the one its seal signed (edited)"))
        else:
            unsealed.append(Problem(number, "unsealed", f"line {number}: block {block['seq']} "
                                    "is signed by no seal (its writer stopped before sealing "
                                    "it, or it was added; 'tarvex trail reseal' seals it with "
                                    "the writer's key)"))
    blocks = [block for _, block in numbered]
    seqs = [block["seq"] for block in blocks]
    expected, prev = 1, GENESIS
    for (number, block), index in zip(numbered, range(1, count + 1)):
        seq = block["seq"]
        if seq == expected and block["prev"] == prev:
            expected, prev = seq + 1, block["chain"]
            continue
        if seq == expected:
            text = "does not follow the previous block (a block was replaced or inserted)"
        elif isinstance(seq, int) and seq < expected:
            text = f"block {seq} appears again or out of order (inserted or reordered)"
        elif expected in seqs[index:]:
            text = f"block {seq} comes before block {expected} (reordered)"
        else:
            missing = f"{expected}" if seq == expected + 1 else f"{expected} to {seq - 1}"
            text = f"block {missing} missing before block {seq} (deleted)"
        order.append(Problem(number, "link", f"line {number}: {text}"))
        # Go on from this block, so that later breaks are found too.
        if isinstance(seq, int) and seq >= expected:
            expected, prev = seq + 1, block["chain"]
    problems += _by_line(content) + unsealed + _by_line(order)
    if head is not None:
        problem_text = _check_head(blocks, key, head)
        if problem_text is not None:
            problems.append(Problem(numbered[-1][0] if numbered else None, "head",
                                    problem_text))
    return Verification(count, problems)


def reseal(directory: str, key: TrailKey) -> int:
    """Seals again, with ``key`` (the writer's), the blocks of the trail in
    ``directory`` that no seal signs (left so by a writer that stopped
    before sealing them), after cutting off a torn last line; returns their
    number. ValueError, with nothing written, when the trail has any other
    problem: a seal must never vouch for an edited trail."""
    if not key.can_sign:
        raise TrailKeyError("resealing needs the writer's signing key")
    path = os.path.join(directory, TRAIL_FILE)
    lock_fd = os.open(os.path.join(directory, LOCK_FILE),
                      os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        result = verify(directory, key)
        others = [p for p in result.problems if p.kind not in ("unsealed", "torn")]
        if others:
            raise ValueError(f"the trail has other problems; nothing sealed: {others[0].text}")
        torn = [p for p in result.problems if p.kind == "torn"]
        fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CLOEXEC)
        try:
            if torn:
                data_end = os.fstat(fd).st_size
                tail = os.pread(fd, min(data_end, 1 << 20), max(0, data_end - (1 << 20)))
                os.ftruncate(fd, data_end - (len(tail) - tail.rfind(b"\n") - 1))
            numbered, _seals, _ = _parse(path)
            unsealed_lines = {p.line for p in result.problems if p.kind == "unsealed"}
            covered = [(b["seq"], b["chain"]) for n, b in numbered if n in unsealed_lines]
            if covered:
                last = numbered[-1][1]
                root = seal_root(covered)
                seal = {"seal": root, "blocks": [[seq, chain] for seq, chain in covered],
                        "last_seq": last["seq"], "last_chain": last["chain"],
                        "alg": key.algorithm, "sig": key.sign(_seal_message(root))}
                line = _seal_line(seal)
                if os.write(fd, line) != len(line):
                    raise OSError(f"short write to {path}")
            if covered or torn:
                os.fdatasync(fd)
        finally:
            os.close(fd)
        return len(covered)
    finally:
        os.close(lock_fd)


def _check_head(blocks: list[dict[str, Any]], key: TrailKey, head: Mapping[str, Any]
                ) -> str | None:
    try:
        count, chain, signature = int(head["count"]), str(head["chain"]), str(head["sig"])
    except (KeyError, TypeError, ValueError):
        return "the kept head is not a trail head"
    if not key.verify(_head_message(count, chain), signature):
        return "the kept head's signature does not verify"
    if len(blocks) < count:
        return (f"the trail holds {len(blocks)} blocks but the kept head records {count}: "
                f"blocks {len(blocks) + 1} to {count} were cut off the end")
    at_head = blocks[count - 1]["chain"] if count else GENESIS
    if at_head != chain:
        return f"block {count} differs from the one the kept head records (rewritten)"
    return None
