"""``tarvex trail verify``, ``tarvex trail head`` and ``tarvex trail
reseal``: the signed audit trail of guarded decisions (tarvex.trail)."""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import TYPE_CHECKING, Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, UsageError

if TYPE_CHECKING:
    from tarvex.trail import TrailKey


def add_parser(commands: Any) -> None:
    trail = commands.add_parser("trail", help="the signed audit trail of guarded decisions")
    actions = trail.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    for name, signing, run, text in (
        ("verify", False, run_verify,
         "check every block's signature and link and every seal; list each edited, "
         "inserted, missing, reordered or unsealed block and each repeated or moved seal "
         "with its line, and exit 1 when there is any"),
        ("head", True, run_head,
         "print the signed head (block count, last chain hash) to keep elsewhere"),
        ("reseal", True, run_reseal,
         "seal again, with the writer's key, the blocks a writer stopped before sealing "
         "(a crash), after cutting off a torn last line; nothing is written when the trail "
         "has any other problem"),
    ):
        action = actions.add_parser(name, help=text, description=text + ".")
        action.add_argument("--dir", default=".tarvex", help="the trail's directory "
                            "(default: .tarvex)")
        keys = action.add_mutually_exclusive_group(required=True)
        if signing:
            keys.add_argument("--private-key", metavar="FILE",
                              help="Ed25519 private key file written by tarvex keygen")
        else:
            keys.add_argument("--public-key", metavar="FILE",
                              help="Ed25519 public key file (tarvex_ed25519.pub)")
            action.add_argument("--head", metavar="FILE",
                                help="a head printed by 'tarvex trail head', kept elsewhere")
        keys.add_argument("--hmac-key-file", metavar="FILE", help="file holding the HMAC secret")
        keys.add_argument("--hmac-key-env", metavar="VAR",
                          help="environment variable holding the HMAC secret")
        action.add_argument("--allow-unsafe-key-file", action="store_true",
                            help="use a private key or HMAC secret file even when it is a "
                            "symbolic link or open to group or others")
        action.set_defaults(run=run)


def _key(args: argparse.Namespace, signing: bool) -> TrailKey:
    from tarvex.trail import TrailKey, TrailKeyError

    try:
        unsafe = args.allow_unsafe_key_file
        if args.hmac_key_file:
            return TrailKey.hmac_file(args.hmac_key_file, allow_unsafe=unsafe)
        if args.hmac_key_env:
            return TrailKey.hmac_env(args.hmac_key_env)
        if signing:
            return TrailKey.ed25519_private(args.private_key, allow_unsafe=unsafe)
        return TrailKey.ed25519_public(args.public_key)
    except TrailKeyError as error:
        raise UsageError(str(error)) from None


def run_verify(args: argparse.Namespace) -> int:
    from tarvex import trail

    key = _key(args, signing=False)
    head = None
    if args.head:
        try:
            with open(args.head, encoding="utf-8") as handle:
                head = json.load(handle)
        except (OSError, ValueError) as error:
            raise UsageError(f"cannot read head {args.head}: {error}") from None
    try:
        result = trail.verify(args.dir, key, head)
    except OSError as error:
        raise UsageError(f"cannot read the trail in {args.dir}: {error.strerror}") from None
    if not result.ok:
        where = os.path.join(args.dir, trail.TRAIL_FILE)
        for problem in result.problems:
            print(f"tarvex trail: {where}: {problem.text}", file=sys.stderr)
        return EXIT_FINDINGS
    print(f"trail verified: {result.count} blocks" + (", matching the kept head" if head else ""))
    return EXIT_OK


def run_head(args: argparse.Namespace) -> int:
    from tarvex import trail

    key = _key(args, signing=True)
    try:
        head = trail.read_head(args.dir, key)
    except OSError as error:
        raise UsageError(f"cannot read the trail in {args.dir}: {error.strerror}") from None
    except ValueError as error:
        print(f"tarvex trail: {error}", file=sys.stderr)
        return EXIT_FINDINGS
    print(json.dumps(head))
    return EXIT_OK


def run_reseal(args: argparse.Namespace) -> int:
    from tarvex import trail

    key = _key(args, signing=True)
    try:
        count = trail.reseal(args.dir, key)
    except OSError as error:
        raise UsageError(f"cannot reseal the trail in {args.dir}: {error.strerror or error}"
                         ) from None
    except ValueError as error:
        print(f"tarvex trail: {error}", file=sys.stderr)
        return EXIT_FINDINGS
    print(f"{count} blocks sealed again" if count else "no block waiting for a seal")
    return EXIT_OK
