"""Where the hub keeps what services upload: one schema, two back ends.

:class:`Store` opens either an SQLite file (the embedded default: one file,
nothing to start) or a PostgreSQL database through psycopg 3 (``postgresql://``
URLs, the ``postgres`` extra). Both run the same statements; only the
placeholder differs (``?`` is written, and rewritten to ``%s`` for psycopg).
Every value reaches the database as a bound parameter.

Tables: ``services`` (name, public key, verified head, last upload),
``blocks`` (one row per service and sequence number, with the verdict's
columns for queries and the line exactly as uploaded), ``block_rules`` (the
rule IDs of each block), ``seals``, ``alerts`` and ``nonces`` (the request
nonces seen inside the time window, for replay refusal).

Failures of the database itself (gone, locked too long, disk full) surface
as :class:`StoreUnavailable`; the server answers 503 and the transaction has
stored nothing.
"""

from __future__ import annotations

import contextlib
import sqlite3
import threading
from typing import TYPE_CHECKING, Any

from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence

SCHEMA = (
    """CREATE TABLE IF NOT EXISTS services (
        name TEXT PRIMARY KEY,
        public_key TEXT NOT NULL,
        alg TEXT NOT NULL,
        head_seq BIGINT NOT NULL DEFAULT 0,
        head_chain TEXT NOT NULL,
        last_upload TEXT,
        created TEXT NOT NULL)""",
    """CREATE TABLE IF NOT EXISTS blocks (
        service TEXT NOT NULL,
        seq BIGINT NOT NULL,
        entry_id TEXT NOT NULL,
        time TEXT NOT NULL,
        action TEXT NOT NULL,
        compliant INTEGER NOT NULL,
        risk_level TEXT NOT NULL,
        chain TEXT NOT NULL,
        signed INTEGER NOT NULL,
        line TEXT NOT NULL,
        received TEXT NOT NULL,
        PRIMARY KEY (service, seq))""",
    "CREATE INDEX IF NOT EXISTS blocks_time ON blocks (time)",
    """CREATE TABLE IF NOT EXISTS block_rules (
        service TEXT NOT NULL,
        seq BIGINT NOT NULL,
        rule_id TEXT NOT NULL,
        time TEXT NOT NULL,
        PRIMARY KEY (service, seq, rule_id))""",
    "CREATE INDEX IF NOT EXISTS block_rules_rule_time ON block_rules (rule_id, time)",
    """CREATE TABLE IF NOT EXISTS seals (
        service TEXT NOT NULL,
        root TEXT NOT NULL,
        last_seq BIGINT NOT NULL,
        line TEXT NOT NULL,
        PRIMARY KEY (service, root))""",
    """CREATE TABLE IF NOT EXISTS alerts (
        service TEXT NOT NULL,
        time TEXT NOT NULL,
        kind TEXT NOT NULL,
        seq BIGINT,
        detail TEXT NOT NULL)""",
    "CREATE INDEX IF NOT EXISTS alerts_service ON alerts (service, time)",
    """CREATE TABLE IF NOT EXISTS nonces (
        service TEXT NOT NULL,
        nonce TEXT NOT NULL,
        expires BIGINT NOT NULL,
        PRIMARY KEY (service, nonce))""",
)


class StoreUnavailable(TarvexError, RuntimeError):
    """The database cannot be reached or written (gone, full, locked)."""


class Store:
    """The hub's database. ``url``: a file path (SQLite) or a
    ``postgresql://`` URL. Safe to share between threads: each thread gets
    its own connection."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.postgres = url.startswith(("postgresql://", "postgres://"))
        self._local = threading.local()
        # SQLite has one writer: this process's threads queue here rather than
        # in SQLite's busy handler, which sleeps in steps of up to 100 ms.
        self._writer = threading.Lock()
        if self.postgres:
            import psycopg  # the postgres extra

            self._errors: tuple[type[BaseException], ...] = (psycopg.OperationalError,
                                                             psycopg.InterfaceError)
        else:
            self._errors = (sqlite3.OperationalError,)
        with self.transaction() as db:
            for statement in SCHEMA:
                db.execute(statement)

    # --- connections ---

    def _connect(self) -> Any:
        if self.postgres:
            import psycopg

            return psycopg.connect(self.url, autocommit=True)
        connection = sqlite3.connect(self.url, timeout=30, isolation_level=None,
                                     check_same_thread=False)
        connection.execute("PRAGMA journal_mode=WAL")
        connection.execute("PRAGMA synchronous=FULL")
        return connection

    def _connection(self) -> Any:
        connection = getattr(self._local, "connection", None)
        if connection is None or (self.postgres and connection.closed):
            try:
                connection = self._connect()
            except self._errors as error:
                raise StoreUnavailable(f"the hub's database cannot be opened: {error}") from None
            self._local.connection = connection
        return connection

    def _drop(self) -> None:
        connection = getattr(self._local, "connection", None)
        self._local.connection = None
        if connection is not None:
            with contextlib.suppress(Exception):
                connection.close()

    @contextlib.contextmanager
    def transaction(self, write: bool = True) -> Iterator[Cursor]:
        """One transaction: committed when the block ends, rolled back on any
        exception. A database failure becomes :class:`StoreUnavailable`.
        ``write=False``: SQLite takes no write lock up front (readers do not
        queue behind uploads)."""
        connection = self._connection()
        try:
            if self.postgres:
                with connection.transaction():
                    with connection.cursor() as cursor:
                        yield Cursor(cursor, True)
            else:
                with self._writer if write else contextlib.nullcontext():
                    connection.execute("BEGIN IMMEDIATE" if write else "BEGIN")
                    try:
                        yield Cursor(connection.cursor(), False)
                    except BaseException:
                        connection.execute("ROLLBACK")
                        raise
                    connection.execute("COMMIT")
        except self._errors as error:
            self._drop()
            raise StoreUnavailable(f"the hub's database failed: {error}") from None

    def close(self) -> None:
        self._drop()


class Cursor:
    """A cursor that takes ``?`` placeholders on both back ends."""

    __slots__ = ("_cursor", "postgres")

    def __init__(self, cursor: Any, postgres: bool) -> None:
        self._cursor = cursor
        self.postgres = postgres

    def _sql(self, sql: str) -> str:
        return sql.replace("?", "%s") if self.postgres else sql

    def execute(self, sql: str, params: Sequence[Any] = ()) -> Cursor:
        self._cursor.execute(self._sql(sql), params)
        return self

    def executemany(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            self._cursor.executemany(self._sql(sql), rows)

    def insert_rows(self, table: str, columns: Sequence[str], rows: Sequence[Sequence[Any]]
                    ) -> None:
        """Plain inserts of many rows (COPY on PostgreSQL). ``table`` and
        ``columns`` are the caller's constants, never outside input."""
        if not rows:
            return
        names = ", ".join(columns)
        if self.postgres:
            with self._cursor.copy(f"COPY {table} ({names}) FROM STDIN") as copy:
                for row in rows:
                    copy.write_row(row)
            return
        marks = ", ".join("?" * len(columns))
        self._cursor.executemany(f"INSERT INTO {table} ({names}) VALUES ({marks})", rows)

    def fetchone(self) -> Any:
        return self._cursor.fetchone()

    def fetchall(self) -> list[Any]:
        return list(self._cursor.fetchall())

    def lock_service(self, name: str) -> Any:
        """The service's row, locked until the transaction ends (SQLite's
        BEGIN IMMEDIATE already holds the database's write lock)."""
        suffix = " FOR UPDATE" if self.postgres else ""
        return self.execute("SELECT name, public_key, alg, head_seq, head_chain, last_upload "
                            "FROM services WHERE name = ?" + suffix, (name,)).fetchone()
