"""Writing a command's whole report to standard output or to a file."""

from __future__ import annotations

import os
import sys
from contextlib import suppress
from typing import TYPE_CHECKING, Any

from tarvex.cli.common import UsageError

if TYPE_CHECKING:
    from typing import Callable

    # The report's text, or a writer that writes it to the file descriptor
    # it is given (or returns its UTF-8 bytes when given None).
    Report = str | Callable[[int | None], bytes | None]


def write_report(path: str | None, text: Report) -> None:
    """The whole report to standard output or to `path`; a file is written
    beside its final name and renamed, so a failure leaves nothing behind."""
    if path is None or path == "-":
        if callable(text):
            sys.stdout.flush()
            try:
                fd = sys.stdout.fileno()
            except (AttributeError, OSError, ValueError):  # a stream without a descriptor
                data = text(None)
                assert data is not None
                sys.stdout.write(data.decode("utf-8", "surrogateescape"))
            else:
                text(fd)
        else:
            sys.stdout.write(text)
        sys.stdout.flush()
        return
    write: Callable[[Any], None]
    if callable(text):
        writer = text

        def write(handle: Any) -> None:
            handle.flush()
            writer(handle.fileno())
    else:
        data = text.encode("utf-8", "surrogateescape")

        def write(handle: Any) -> None:
            handle.write(data)
    try:
        if os.path.exists(path) and not os.path.isfile(path):
            # A device such as /dev/stdout or /dev/full: written in place.
            with open(path, "wb") as handle:
                write(handle)
            return
        directory = os.path.dirname(os.path.abspath(path))
        temporary = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.tmp")
        try:
            with open(temporary, "wb") as handle:
                write(handle)
            os.replace(temporary, path)
        except BaseException:
            with suppress(OSError):
                os.unlink(temporary)
            raise
    except OSError as error:
        raise UsageError(f"cannot write {path}: {error.strerror or error}") from None
