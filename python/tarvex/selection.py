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

Paths are bytes throughout (``os.fsencode``), so file names that are not
UTF-8 are kept exactly. Paths longer than the system's PATH_MAX are reached
through directory descriptors; those files are read here rather than by the
native scanner.
"""

from __future__ import annotations

import errno
import os
import re
import stat
from collections import Counter
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Any, Iterable, Sequence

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

# Files read whatever their extension (compared in lower case).
TEXT_NAMES = frozenset(
    b"""
    dockerfile containerfile makefile gnumakefile procfile gemfile rakefile jenkinsfile
    vagrantfile .npmrc .pypirc .netrc .pgpass .env .envrc .bashrc .zshrc .profile
    """.split()
)

# Never entered.
VCS_DIRECTORIES = frozenset([b".git", b".hg", b".svn", b".bzr", b"_darcs", b"CVS"])

IGNORE_FILES = (b".gitignore", b".ignore")

# Bytes examined for a NUL byte before a file counts as binary.
BINARY_PROBE = 8192

# Longest path handed to the system as a whole; deeper paths go through
# descriptors (PATH_MAX is 4096 on Linux, including the terminating NUL).
_PATH_LIMIT = 4000


def is_default_text_name(name: bytes) -> bool:
    lower = name.lower()
    if lower in TEXT_NAMES or lower.startswith(b".env.") or lower.endswith(b".env"):
        return True
    dot = lower.rfind(b".")
    return dot > 0 and lower[dot + 1:] in TEXT_EXTENSIONS


# --- gitignore patterns ---


def _translate_glob(glob: bytes) -> bytes:
    """A regular expression for a gitignore glob matched against a whole
    slash-separated relative path (no leading slash)."""
    out = []
    i, n = 0, len(glob)
    while i < n:
        c = glob[i:i + 1]
        if c == b"*":
            if glob[i:i + 2] == b"**":
                at_start = i == 0 or glob[i - 1:i] == b"/"
                after = glob[i + 2:i + 3]
                if at_start and after == b"/":
                    out.append(b"(?:.*/)?")  # "**/": zero or more directories
                    i += 3
                    continue
                if at_start and i + 2 == n:
                    out.append(b".*")  # trailing "/**": everything inside
                    i += 2
                    continue
                out.append(b"[^/]*")  # otherwise two ordinary stars
                i += 2
                continue
            out.append(b"[^/]*")
        elif c == b"?":
            out.append(b"[^/]")
        elif c == b"[":
            j = i + 1
            if glob[j:j + 1] in (b"!", b"^"):
                j += 1
            if glob[j:j + 1] == b"]":
                j += 1
            while j < n and glob[j:j + 1] != b"]":
                j += 2 if glob[j:j + 1] == b"\\" else 1
            if j >= n:
                out.append(re.escape(c))
            else:
                body = glob[i + 1:j]
                negate = body[:1] in (b"!", b"^")
                if negate:
                    body = body[1:]
                if body.startswith(b"]"):
                    body = b"\\" + body
                body = body.replace(b"[", b"\\[").replace(b"&&", b"&\\&").replace(b"||", b"|\\|")
                body = body.replace(b"~~", b"~\\~")
                out.append(b"[" + (b"^/" if negate else b"") + body + b"]")
                i = j
        elif c == b"\\" and i + 1 < n:
            out.append(re.escape(glob[i + 1:i + 2]))
            i += 1
        else:
            out.append(re.escape(c))
        i += 1
    return b"".join(out)


class IgnoreRule:
    __slots__ = ("regex", "negated", "directory_only", "source")

    def __init__(self, regex: re.Pattern[bytes], negated: bool, directory_only: bool,
                 source: bytes = b"") -> None:
        self.regex = regex
        self.negated = negated
        self.directory_only = directory_only
        self.source = source  # the expression, for merging rules (see RuleStack)


class RuleStack:
    """The ignore rules in force in one directory, in file order.

    Git's rule is that the last matching pattern decides. Consecutive rules
    of the same polarity and directory-only flag are merged into one
    expression, so a path costs one regular-expression match per block
    rather than per rule; the blocks are tried from the last one.
    """

    __slots__ = ("rules", "prefix", "_blocks")

    def __init__(self, rules: list[IgnoreRule], prefix: bytes = b"") -> None:
        self.rules = rules
        self.prefix = prefix  # prepended to the paths asked about
        self._blocks: list[tuple[re.Pattern[bytes], bool, bool]] | None = None

    def __bool__(self) -> bool:
        return bool(self.rules)

    def extended(self, more: list[IgnoreRule]) -> "RuleStack":
        return RuleStack(self.rules + more, self.prefix)

    def _compile(self) -> list[tuple[re.Pattern[bytes], bool, bool]]:
        blocks: list[tuple[re.Pattern[bytes], bool, bool]] = []
        group: list[bytes] = []
        key: tuple[bool, bool] | None = None
        for rule in self.rules:
            here = (rule.negated, rule.directory_only)
            if here != key and group:
                assert key is not None
                blocks.append((re.compile(b"|".join(group)), *key))
                group = []
            key = here
            group.append(b"(?:" + rule.source + b")")
        if group and key is not None:
            blocks.append((re.compile(b"|".join(group)), *key))
        blocks.reverse()
        return blocks

    def ignored(self, relative: bytes, is_dir: bool) -> bool:
        blocks = self._blocks
        if blocks is None:
            blocks = self._blocks = self._compile()
        path = self.prefix + relative
        for regex, negated, directory_only in blocks:
            if directory_only and not is_dir:
                continue
            if regex.match(path):
                return not negated
        return False


def parse_ignore_line(line: bytes, base: bytes) -> IgnoreRule | None:
    """One line of a gitignore file whose directory is `base` (relative to
    the walk's root, b"" at the root); None for blanks and comments."""
    line = line.rstrip(b"\r")
    if not line or line.startswith(b"#"):
        return None
    # Trailing spaces are dropped unless escaped.
    while line.endswith(b" ") and not line.endswith(b"\\ "):
        line = line[:-1]
    if line.endswith(b"\\ "):
        line = line[:-2] + b"\\ "
    negated = line.startswith(b"!")
    if negated:
        line = line[1:]
    elif line.startswith(b"\\!") or line.startswith(b"\\#"):
        line = line[1:]
    directory_only = line.endswith(b"/")
    line = line.rstrip(b"/")
    if not line:
        return None
    anchored = b"/" in line
    line = line.lstrip(b"/")
    body = _translate_glob(line)
    prefix = re.escape(base + b"/") if base else b""
    if anchored:
        expression = prefix + body
    else:
        expression = prefix + b"(?:.*/)?" + body
    source = b"(?s:" + expression + b")\\Z"
    return IgnoreRule(re.compile(source), negated, directory_only, source)


def read_ignore_file(path: bytes, base: bytes, dir_fd: int | None = None) -> list[IgnoreRule]:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK, dir_fd=dir_fd)
    except OSError:
        return []
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return []
        with os.fdopen(fd, "rb", closefd=False) as handle:
            data = handle.read()
    except OSError:
        return []
    finally:
        os.close(fd)
    rules = []
    for line in data.split(b"\n"):
        rule = parse_ignore_line(line, base)
        if rule is not None:
            rules.append(rule)
    return rules


# --- user globs (--include / --exclude) ---


class Globs:
    """Globs in gitignore syntax matched against paths relative to the walk's
    root, or against the file name alone when the glob has no slash."""

    def __init__(self, patterns: Iterable[str]) -> None:
        self.patterns = list(patterns)
        self.rules = [r for p in self.patterns
                      if (r := parse_ignore_line(os.fsencode(p), b"")) is not None]

    def __bool__(self) -> bool:
        return bool(self.rules)

    def matches(self, relative: bytes, is_dir: bool = False) -> bool:
        return any(
            (not r.directory_only or is_dir) and r.regex.match(relative) for r in self.rules
        )


# --- the walk ---


class Selected:
    """One file to read."""

    __slots__ = ("path", "named", "dir_fd", "name")

    def __init__(self, path: bytes, named: bool, dir_fd: int | None = None,
                 name: bytes | None = None) -> None:
        self.path = path  # as handed to the system (may exceed PATH_MAX when dir_fd is set)
        self.named = named  # named on the command line
        self.dir_fd = dir_fd  # open directory holding it, for paths too long for the system
        self.name = name


class Selection:
    def __init__(self) -> None:
        self.files: list[Selected] = []
        self.skipped: Counter[str] = Counter()
        self.notes: list[str] = []  # about files named on the command line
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


def _repository_rules(root: bytes) -> RuleStack:
    """The ignore files that apply above and at `root` inside its repository,
    with their patterns anchored so that they match paths relative to `root`.
    """
    repository = find_repository_root(root)
    if repository is None:
        return RuleStack([])
    root_abs = os.path.abspath(root)
    rules: list[IgnoreRule] = []
    relative_root = os.path.relpath(root_abs, repository)
    relative_root = b"" if relative_root == b"." else relative_root
    # Ignore files of the repository's directories above root.
    chain = []
    if relative_root:
        chain.append(repository)
        parts = relative_root.split(b"/")
        for k in range(1, len(parts)):
            chain.append(os.path.join(repository, *parts[:k]))
    exclude = os.path.join(repository, b".git", b"info", b"exclude")
    rules += read_ignore_file(exclude, b"")
    for directory in chain:
        base = os.path.relpath(directory, repository)
        base = b"" if base == b"." else base
        for name in IGNORE_FILES:
            rules += read_ignore_file(os.path.join(directory, name), base)
    return RuleStack(rules, relative_root + b"/" if relative_root else b"")


def select(paths: Sequence[str], includes: Sequence[str] = (), excludes: Sequence[str] = (),
           use_ignore_files: bool = True) -> Selection:
    selection = Selection()
    include = Globs(includes)
    exclude = Globs(excludes)
    for given in paths:
        path = os.fsencode(given)
        try:
            info = os.stat(path)
        except OSError as error:
            selection.notes.append(f"{given}: {error.strerror or error}; not scanned")
            selection.skipped["unreadable"] += 1
            continue
        if stat.S_ISDIR(info.st_mode):
            _walk(selection, path, include, exclude, use_ignore_files)
        elif stat.S_ISREG(info.st_mode):
            selection.files.append(Selected(path, named=True))
        else:
            selection.notes.append(f"{given}: not a regular file or directory; not scanned")
            selection.skipped["not a regular file"] += 1
    return selection


def _walk(selection: Selection, root: bytes, include: Globs, exclude: Globs,
          use_ignore_files: bool) -> None:
    # Every rule is kept relative to the repository root (the stack's prefix
    # turns walk-relative paths into repository-relative ones).
    base_rules = _repository_rules(root) if use_ignore_files else RuleStack([])
    # Depth first; children in name order, so the walk is the same every run.
    stack: list[tuple[bytes, bytes, RuleStack, int | None]] = [(root, b"", base_rules, None)]
    while stack:
        directory, relative, rules, _ = stack.pop()
        fd = None
        entries: list[Any]  # DirEntry[bytes], or DirEntry[str] when listed by descriptor
        try:
            if len(directory) >= _PATH_LIMIT:
                fd = _open_deep(directory)
                entries = sorted(os.scandir(fd), key=lambda e: e.name)
            else:
                with os.scandir(directory) as listing:
                    entries = sorted(listing, key=lambda e: e.name)
        except OSError:
            selection.skipped["unreadable directory"] += 1
            if fd is not None:
                os.close(fd)
            continue
        if use_ignore_files:
            names = {os.fsencode(e.name) for e in entries}
            local = [name for name in IGNORE_FILES if name in names]
            if local:
                base = (rules.prefix + relative).rstrip(b"/")
                added: list[IgnoreRule] = []
                for name in local:
                    if fd is not None:
                        added += read_ignore_file(name, base, dir_fd=fd)
                    else:
                        added += read_ignore_file(os.path.join(directory, name), base)
                rules = rules.extended(added)
        subdirectories = []
        for entry in entries:
            name = os.fsencode(entry.name)
            child_relative = relative + b"/" + name if relative else name
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
                is_file = not is_dir and entry.is_file(follow_symlinks=False)
            except OSError:
                continue
            if is_dir:
                if name in VCS_DIRECTORIES:
                    continue
                if rules and rules.ignored(child_relative, True):
                    selection.skipped["ignored (.gitignore/.ignore)"] += 1
                    continue
                if exclude and exclude.matches(child_relative, True):
                    selection.skipped["excluded"] += 1
                    continue
                subdirectories.append((os.path.join(directory, name), child_relative))
                continue
            if not is_file:
                if entry.is_symlink():
                    selection.skipped["symbolic link"] += 1
                continue
            if rules and rules.ignored(child_relative, False):
                selection.skipped["ignored (.gitignore/.ignore)"] += 1
                continue
            if exclude and exclude.matches(child_relative):
                selection.skipped["excluded"] += 1
                continue
            if include:
                if not include.matches(child_relative):
                    selection.skipped["not included"] += 1
                    continue
            elif not is_default_text_name(name):
                selection.skipped["not a text file type"] += 1
                continue
            full = os.path.join(directory, name)
            if fd is not None:
                selection._fds.append(os.dup(fd))
                selection.files.append(Selected(full, False, selection._fds[-1], name))
            else:
                selection.files.append(Selected(full, False))
        if fd is not None:
            os.close(fd)
        for child, child_relative in reversed(subdirectories):
            stack.append((child, child_relative, rules, None))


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
