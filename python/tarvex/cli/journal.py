"""``tarvex journal status`` and ``tarvex journal mark-synced --yes``: the
offline journal of signed blocks."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from tarvex.cli.common import EXIT_OK, EXIT_UNUSABLE, UsageError, engine


def add_parser(commands: Any) -> None:
    journal = commands.add_parser("journal", help="the offline journal of signed blocks")
    actions = journal.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    status = actions.add_parser("status", help="number of records not yet synchronised")
    status.set_defaults(run=pending)
    synced = actions.add_parser(
        "mark-synced", help="mark pending records synchronised (drops those already marked)"
    )
    synced.add_argument("--yes", action="store_true", help="confirm")
    synced.add_argument("--through", metavar="ENTRY_ID",
                        help="mark only the pending records up to and including this one "
                        "(the last one sent); the later ones stay pending")
    synced.set_defaults(run=mark_synced)


def pending(args: argparse.Namespace) -> int:
    print(f"{engine().get_pending_ledger_count()} pending records in .tarvex/ledger.journal")
    return EXIT_OK


def mark_synced(args: argparse.Namespace) -> int:
    if args.through is not None:
        from tarvex import journal

        try:
            count = journal.mark_synced_through(args.through)
        except OSError as error:
            print(f"tarvex journal: {error}", file=sys.stderr)
            return EXIT_UNUSABLE
        print(f"{count} records marked synchronised")
        return EXIT_OK
    if not args.yes:
        raise UsageError(
            "mark-synced marks every pending record synchronised and drops the records already "
            "marked; add --yes to do it"
        )
    try:
        count = engine().flush_offline_queue()
    except OSError as error:
        print(f"tarvex journal: {error}", file=sys.stderr)
        return EXIT_UNUSABLE
    print(f"{count} records marked synchronised")
    return EXIT_OK
