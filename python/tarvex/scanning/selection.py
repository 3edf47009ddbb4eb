"""Which files `tarvex scan` reads.

Files named on the command line are always read (a binary or unreadable one
is reported as skipped, with the reason). Directories are walked:

- ``.gitignore`` and ``.ignore`` files at every level, the repository's own
  ``.git/info/exclude``, and ``--exclude`` globs remove paths;
- version-control metadata (``.git``, ``.hg``, ``.svn``) is never entered,
  but other hidden files and directories are read (``.github/workflows``,
  ``.env``);
- a file is read when its name is in the default set of text files
  (:data:`TEXT_EXTENSIONS`, :data:`TEXT_NAMES`, dotenv files); with
  ``--include`` globs, exactly the files that match one are read, whatever
  their type;
- symbolic links below a directory are not followed.

The walk and the ignore rules run natively (``tarvex._native.select_tree``:
gitignore syntax as git reads it, entries in byte order of their names,
version-control directories ``.git``, ``.hg``, ``.svn``, ``.bzr``,
``_darcs`` and ``CVS`` never entered). Paths are bytes throughout
(``os.fsencode``), so file names that are not UTF-8 are kept exactly. Paths
longer than the system's PATH_MAX are reached through directory descriptors;
those files are read here rather than by the native scanner.
"""

from __future__ import annotations

import errno
import os
import stat
from collections import Counter
from typing import TYPE_CHECKING

from tarvex import _native

if TYPE_CHECKING:
    from typing import Any, Sequence

# Source code, configuration, documentation, templates, notebooks.
TEXT_EXTENSIONS = frozenset(
    b"""
    py pyi pyw pyx pxd ipynb js mjs cjs jsx ts mts cts tsx go rs rb php java kt kts scala
    swift c cc cpp cxx h hh hpp hxx cs m mm sh bash zsh fish ps1 psm1 bat cmd lua r pl pm
    sql dart ex exs erl clj groovy gradle vue svelte
    json jsonc json5 yaml yml toml ini cfg conf config properties xml plist tf tfvars hcl
    env envrc dockerfile containerfile nix
    md markdown rst txt adoc org tex
    j2 jinja jinja2 tmpl tpl mustache hbs handlebars html htm ejs erb liquid prompt
    tarvex
    """.split()
)

# Files read whatever their extension (compared in lower case). Dotenv files
# (".env", ".env.*", "*.env") are always read.
TEXT_NAMES = frozenset(
    b"""
    dockerfile containerfile makefile gnumakefile procfile gemfile rakefile jenkinsfile
    vagrantfile .npmrc .pypirc .netrc .pgpass .env .envrc .bashrc .zshrc .profile
    """.split()
)

IGNORE_FILES = (b".gitignore", b".ignore")

_EXTENSIONS = sorted(TEXT_EXTENSIONS)
_NAMES = sorted(TEXT_NAMES)

# Bytes examined for a NUL byte before a file counts as binary.
BINARY_PROBE = 8192


def read_ignore_file(path: bytes) -> bytes:
    """The text of an ignore file; empty when it is missing, unreadable or
    not a regular file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return b""
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return b""
        with os.fdopen(fd, "rb", closefd=False) as handle:
            return handle.read()
    except OSError:
        return b""
    finally:
        os.close(fd)


# --- the walk ---


NOT_SCANNED = object()


class Selected:
    """One file to read."""

    __slots__ = ("path", "named", "dir_fd", "name", "record")

    def __init__(self, path: bytes, named: bool, dir_fd: int | None = None,
                 name: bytes | None = None, record: Any = NOT_SCANNED) -> None:
        self.path = path  # as handed to the system (may exceed PATH_MAX when dir_fd is set)
        self.named = named  # named on the command line
        self.dir_fd = dir_fd  # open directory holding it, for paths too long for the system
        self.name = name
        # With select(scan=True), what _native.scan_files gives for it (None:
        # not read as UTF-8 text), or a NativeRecord with native_records;
        # NOT_SCANNED otherwise.
        self.record = record


class NativeRecord:
    """A walked file's scan record kept by the native module (for the report
    the core renders): its line count and whether it has matching lines; the
    lines themselves stay in ``handle``, at ``index``."""

    __slots__ = ("handle", "index", "lines", "matched")

    def __init__(self, handle: object, index: int, lines: int, matched: bool) -> None:
        self.handle = handle
        self.index = index
        self.lines = lines
        self.matched = matched


def has_matches(record: Any) -> bool:
    """Whether a file's scan record (a scan_files entry or a NativeRecord) has matching lines."""
    return record.matched if isinstance(record, NativeRecord) else bool(record[1])


class Selection:
    def __init__(self) -> None:
        self.files: list[Selected] = []
        self.skipped: Counter[str] = Counter()
        self.notes: list[str] = []  # about files named on the command line
        # With select(scan=True, list_clean=False): walked files the scan read
        # as text and found nothing in, counted but not listed.
        self.clean_files = 0
        self.clean_lines = 0
        self._fds: list[int] = []

    def close(self) -> None:
        for fd in self._fds:
            os.close(fd)
        self._fds.clear()


def find_repository_root(start: bytes) -> bytes | None:
    """The nearest directory at or above `start` that holds ``.git``."""
    current = os.path.abspath(start)
    if not os.path.isdir(current):
        current = os.path.dirname(current)
    while True:
        if os.path.lexists(os.path.join(current, b".git")):
            return current
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def _repository_rules(root: bytes) -> tuple[bytes, list[tuple[bytes, bytes]]]:
    """The walk root relative to its repository (with a trailing slash; empty
    at the repository root or outside one), and the (base, text) of the
    ignore files that apply from above it, lowest precedence first: the
    repository's exclude file, then the ignore files of the directories
    between the repository root and the walk's root. Bases are relative to
    the repository root."""
    repository = find_repository_root(root)
    if repository is None:
        return b"", []
    root_abs = os.path.abspath(root)
    relative_root = os.path.relpath(root_abs, repository)
    relative_root = b"" if relative_root == b"." else relative_root
    chain = []
    if relative_root:
        chain.append(repository)
        parts = relative_root.split(b"/")
        for k in range(1, len(parts)):
            chain.append(os.path.join(repository, *parts[:k]))
    files = [(b"", read_ignore_file(os.path.join(repository, b".git", b"info", b"exclude")))]
    for directory in chain:
        base = os.path.relpath(directory, repository)
        base = b"" if base == b"." else base
        for name in IGNORE_FILES:
            files.append((base, read_ignore_file(os.path.join(directory, name))))
    return (relative_root + b"/" if relative_root else b""), [f for f in files if f[1]]


def select(paths: Sequence[str], includes: Sequence[str] = (), excludes: Sequence[str] = (),
           use_ignore_files: bool = True, scan: bool = False,
           list_clean: bool = True, native_records: bool = False) -> Selection:
    """The files to read below `paths`. With `scan`, the files found by
    walking directories are also matched by the built-in patterns as the walk
    lists them (each Selected's ``record``), so reading overlaps the walk;
    without `list_clean`, those read as text with nothing found (most of a
    tree) are only counted, in ``clean_files`` and ``clean_lines``. With
    `native_records`, the walked files' records stay native (NativeRecord)."""
    selection = Selection()
    include = [os.fsencode(p) for p in includes]
    exclude = [os.fsencode(p) for p in excludes]
    for given in paths:
        path = os.fsencode(given)
        try:
            info = os.stat(path)
        except OSError as error:
            selection.notes.append(f"{given}: {error.strerror or error}; not scanned")
            selection.skipped["unreadable"] += 1
            continue
        if stat.S_ISDIR(info.st_mode):
            _walk(selection, path, include, exclude, use_ignore_files, scan, list_clean,
                  native_records)
        elif stat.S_ISREG(info.st_mode):
            selection.files.append(Selected(path, named=True))
        else:
            selection.notes.append(f"{given}: not a regular file or directory; not scanned")
            selection.skipped["not a regular file"] += 1
    return selection


def _walk(selection: Selection, root: bytes, include: list[bytes], exclude: list[bytes],
          use_ignore_files: bool, scan: bool, list_clean: bool = True,
          native_records: bool = False) -> None:
    prefix, ignore_files = _repository_rules(root) if use_ignore_files else (b"", [])
    native = scan and native_records
    found = _native.select_tree(root, prefix, ignore_files, include, exclude,
                                use_ignore_files, _EXTENSIONS, _NAMES, 2 if native else scan)
    files, deep, skipped = found[:3]
    selection.skipped.update(skipped)
    if native:
        handle, counts, matched = found[3]
        if list_clean:
            listed: Any = range(len(files))
        else:
            # Files with matching lines, files not read as text, notebooks;
            # the others are only counted.
            wanted = {i for i, count in enumerate(counts) if count is None}
            at = matched.find(1)
            while at >= 0:
                wanted.add(at)
                at = matched.find(1, at + 1)
            wanted.update([i for i, path in enumerate(files)  # "b" or "B" first: cheap
                           if path[-1:] in (b"b", b"B") and path[-6:].lower() == b".ipynb"])
            listed = sorted(wanted)
            selection.clean_files += len(files) - len(listed)
            selection.clean_lines += (sum(count for count in counts if count is not None)
                                      - sum(counts[i] or 0 for i in listed))
        selection.files.extend([
            Selected(files[i], False, None, None,
                     None if counts[i] is None
                     else NativeRecord(handle, i, counts[i], bool(matched[i])))
            for i in listed])
    elif scan and not list_clean:
        listed = selection.files.append
        clean = lines = 0
        for path, record in zip(files, found[3]):
            if record is not None and not record[1] and not path[-6:].lower() == b".ipynb":
                clean += 1
                lines += record[0]
            else:
                listed(Selected(path, False, None, None, record))
        selection.clean_files += clean
        selection.clean_lines += lines
    elif scan:
        selection.files.extend([Selected(path, False, None, None, record)
                                for path, record in zip(files, found[3])])
    else:
        selection.files.extend([Selected(path, False) for path in files])
    directory_fds: dict[bytes, int | None] = {}
    for directory, name in deep:
        if directory not in directory_fds:
            try:
                directory_fds[directory] = _open_deep(directory)
            except OSError:
                directory_fds[directory] = None
            else:
                selection._fds.append(directory_fds[directory])
        fd = directory_fds[directory]
        if fd is None:
            selection.skipped["unreadable directory"] += 1
            continue
        selection.files.append(Selected(os.path.join(directory, name), False, fd, name))


def _open_deep(path: bytes) -> int:
    """A descriptor for a directory whose path is too long for the system,
    opened one component at a time."""
    absolute = path.startswith(b"/")
    fd = os.open(b"/" if absolute else b".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in path.split(b"/"):
            if not part or part == b".":
                continue
            next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = next_fd
    except OSError:
        os.close(fd)
        raise
    return fd


def read_file(selected: Selected) -> bytes:
    """The bytes of a selected file (for files the native scanner did not read)."""
    if selected.dir_fd is not None:
        assert selected.name is not None
        fd = os.open(selected.name, os.O_RDONLY | os.O_NONBLOCK, dir_fd=selected.dir_fd)
    else:
        fd = os.open(selected.path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)
