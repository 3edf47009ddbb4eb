"""Writing a command's whole report to standard output or to a file, and
what a command does when standard output cannot be written."""

from __future__ import annotations

import errno
import os
import sys
from contextlib import suppress
from typing import TYPE_CHECKING, Any

from tarvex.cli.common import UsageError
from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from typing import Callable

    # The report's text, or a writer that writes it to the file descriptor
    # it is given (or returns its UTF-8 bytes when given None).
    Report = str | Callable[[int | None], bytes | None]


class StdoutError(TarvexError):
    """Standard output could not be written (a full disk, /dev/full, a reader
    that went away): the OSError is `cause`. Not an OSError itself, so that
    no command's own handling of a file it reads takes it for one."""

    def __init__(self, cause: OSError) -> None:
        super().__init__(str(cause))
        self.cause = cause

    @property
    def reader_left(self) -> bool:
        """The pipe's reader closed it (``| head``): ordinary use, not a fault."""
        return isinstance(self.cause, BrokenPipeError) or self.cause.errno == errno.EPIPE


class GuardedStdout:
    """Standard output whose failed writes raise StdoutError; everything
    else is the stream's own."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return int(self._stream.write(text))
        except OSError as error:
            raise StdoutError(error) from None

    def flush(self) -> None:
        try:
            self._stream.flush()
        except OSError as error:
            raise StdoutError(error) from None

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


def discard_stdout() -> None:
    """Whatever is still buffered for standard output goes nowhere: the
    interpreter's last flush would fail again (and exit 120 saying so)."""
    with suppress(OSError, ValueError, AttributeError):
        descriptor = os.open(os.devnull, os.O_WRONLY)
        os.dup2(descriptor, sys.__stdout__.fileno())  # type: ignore[union-attr]
        os.close(descriptor)


def write_report(path: str | None, text: Report) -> None:
    """The whole report to standard output or to `path`; a file is written
    beside its final name and renamed, so a failure leaves nothing behind."""
    if path is None or path == "-":
        try:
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
        except OSError as error:
            raise StdoutError(error) from None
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
