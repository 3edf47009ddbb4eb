"""``tarvex keygen [--out DIR]``: a new Ed25519 identity; the private key goes
to a 0600 file. Neither key file is ever overwritten or written through a
symbolic link; DIR is created (mode 0700) when it does not exist."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from tarvex.cli.common import EXIT_OK, UsageError, engine

KEY_FILE = "tarvex_ed25519"


def add_parser(commands: Any) -> None:
    keygen = commands.add_parser(
        "keygen", help="generate an Ed25519 identity",
        description=f"Write a new private key to DIR/{KEY_FILE} (mode 0600, never overwritten) "
        "and print the public key and its fingerprint.",
    )
    keygen.add_argument("--out", metavar="DIR", help="directory for the key files (default: .)")
    keygen.add_argument("--print-private-key", action="store_true",
                        help="also print the private key (to standard output)")
    keygen.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    keys = engine().generate_keypair()
    private = keys["private_key_pem"]
    if args.out is not None or not args.print_private_key:
        directory = args.out or "."
        path = os.path.join(directory, KEY_FILE)
        _make_directory(directory)
        # Both files are created here and now, never through a link: O_EXCL
        # never overwrites an identity (nor a file a link planted at either
        # name points to); 0600: only the owner reads the private key.
        private_fd = _create(path, 0o600)
        try:
            public_fd = _create(path + ".pub", 0o644)
        except BaseException:
            os.close(private_fd)
            os.unlink(path)
            raise
        with os.fdopen(private_fd, "w") as handle:
            handle.write(private + "\n")
        with os.fdopen(public_fd, "w") as handle:
            handle.write(keys["public_key_pem"] + "\n")
        print(f"private key written to {path} (mode 0600)", file=sys.stderr)
    print(f"public key:  {keys['public_key_pem']}")
    print(f"fingerprint: {keys['fingerprint']}")
    if args.print_private_key:
        print(f"private key: {private}")
    return EXIT_OK


def _make_directory(directory: str) -> None:
    """`directory`, created (mode 0700) when it does not exist; its parent must."""
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        if not os.path.isdir(directory):
            raise UsageError(f"{directory}: not a directory") from None
    except OSError as error:
        raise UsageError(f"cannot create {directory}: {error.strerror or error}") from None


def _create(path: str, mode: int) -> int:
    """A new file at `path`, open for writing; never an existing file or link."""
    try:
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    except FileExistsError:
        raise UsageError(f"{path} exists; remove it or choose another --out") from None
    except OSError as error:
        raise UsageError(f"cannot create {path}: {error.strerror or error}") from None
