"""The offline journal of signed blocks (``.tarvex/ledger.journal``), for an
uploader.

An uploader reads the records still pending with :func:`pending`, sends
them, and marks synchronised only what the other side acknowledged with
:func:`mark_synced_through`: the records queued after the last one it sent
stay pending, so none is marked without having been sent.
``TarvexEngine.flush_offline_queue()`` keeps marking every pending record.

Appends are durable when they return (``TarvexEngine.queue_dac_block`` and
the trail's writer both force the journal to disk, one sync covering the
appends that arrive together).
"""

from __future__ import annotations

import os
from typing import NamedTuple

from tarvex import _native

DIRECTORY = ".tarvex"
JOURNAL_FILE = "ledger.journal"


class JournalRecord(NamedTuple):
    entry_id: str
    timestamp: str
    chain_hash: str
    signature: str


def _path(directory: str) -> str:
    return os.path.join(directory, JOURNAL_FILE)


def pending(directory: str = DIRECTORY) -> list[JournalRecord]:
    """The records not yet synchronised, in the order they were queued."""
    return [JournalRecord(*record) for record in _native.journal_pending(_path(directory))]


def mark_synced_through(entry_id: str, directory: str = DIRECTORY) -> int:
    """Marks synchronised the pending records up to and including
    ``entry_id``; returns their number. OSError (ENOENT) with nothing marked
    when no pending record has that entry ID."""
    return _native.journal_mark_synced_through(_path(directory), entry_id)
