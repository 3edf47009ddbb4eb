"""Rebuilding what a power cut can leave on disk, from a workload's system
calls recorded with strace.

A workload runs under ``strace -f -y -xx``; every call that changes a file
or a directory (open with O_CREAT or O_TRUNC, write, pwrite, ftruncate,
rename, unlink) and every fsync/fdatasync is kept, in the order the calls
returned. Each file's contents are followed twice: as the process saw them,
and as they were at the file's last sync; each directory's names likewise,
as they were at the directory's last sync. A crash after the first ``k``
calls can then leave:

- ``in order``: everything the first k calls did (a killed process: the page
  cache survives);
- ``unsynced data lost``: every file as it was at its last sync, the names as
  the process left them;
- ``unsynced names lost``: the same, with each directory's names as at its
  last sync (a file created or renamed since is gone or back);
- ``last write torn``: in order, the k-th call (a write) half done;
- ``last write zero-filled``: in order, the k-th call's bytes all zero (the
  size reached the disk, the data did not).

The workload acknowledges what it was told is stored by writing a line to
the file ``acks`` in its directory; the acknowledgements of a crash state are
the lines written by the first k calls.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

ACKS = "acks"
_TRACED = "openat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2," \
          "unlink,unlinkat,close"
_CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<((?:\\x[0-9a-f]{2})*)>)?")
_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+)"
                      r"(?:<((?:\\x[0-9a-f]{2})*)>)?")
_UNFINISHED = re.compile(r"^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$")
_FD = re.compile(r"^(-?\d+)(?:<((?:\\x[0-9a-f]{2})*)>)?(?:\(deleted\))?$")


def _unhex(text: str) -> bytes:
    return bytes.fromhex(text.replace("\\x", ""))


def _string(arg: str) -> bytes:
    assert arg.startswith('"') and arg.endswith('"'), arg
    return _unhex(arg[1:-1])


@dataclass
class Op:
    name: str  # write, truncate, sync, create, rename, unlink, ack
    inode: int = -1
    data: bytes = b""
    offset: int = -1  # -1: at the end (O_APPEND)
    path: str = ""
    target: str = ""


@dataclass
class _Inode:
    data: bytearray = field(default_factory=bytearray)
    synced: bytes = b""
    directory: bool = False


def record(source: str, cwd: str, env: dict[str, str] | None = None) -> list[Op]:
    """Runs the Python ``source`` in ``cwd`` under strace; its file operations
    below ``cwd``, in order."""
    trace = os.path.join(cwd, "..", os.path.basename(cwd) + ".strace")
    env = dict(os.environ if env is None else env)
    if "ASAN_OPTIONS" in env:
        # LeakSanitizer cannot run under ptrace (it aborts the process): the
        # sanitizer stage's other checks stay on for the traced workload.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    subprocess.run(["strace", "-f", "-y", "-xx", "-s", "10000000", "-e", "trace=" + _TRACED,
                    "-o", trace, sys.executable, "-c", source],
                   cwd=cwd, env=env, check=True, timeout=120)
    with open(trace, encoding="ascii") as handle:
        return parse(handle.read().splitlines(), os.path.realpath(cwd))


def parse(lines: list[str], cwd: str) -> list[Op]:
    root = cwd.encode() + b"/"
    unfinished: dict[str, tuple[str, str]] = {}
    calls: list[tuple[str, list[str], int, bytes | None]] = []
    for line in lines:
        if m := _UNFINISHED.match(line):
            unfinished[m[1]] = (m[2], m[3])
            continue
        if m := _RESUMED.match(line):
            name, head = unfinished.pop(m[1])
            args, result, returned = head + m[3], int(m[4]), m[5]
        elif m := _CALL.match(line):
            name, args, result, returned = m[2], m[3], int(m[4]), m[5]
        else:
            continue
        if result < 0:
            continue
        calls.append((name, [a.strip() for a in args.split(", ") if a.strip()], result,
                      None if returned is None else _unhex(returned)))

    ops: list[Op] = []
    inodes: dict[bytes, int] = {}  # current path -> inode number
    fds: dict[int, tuple[int, bool]] = {}  # descriptor -> (inode, O_APPEND)
    counter = iter(range(1, 1 << 30))

    def absolute(raw: bytes) -> bytes:
        return raw if raw.startswith(b"/") else root + raw

    def ours(path: bytes) -> bool:
        return path.startswith(root)

    def rel(path: bytes) -> str:
        return path[len(root):].decode()

    def fd_of(arg: str) -> tuple[int, bytes | None]:
        m = _FD.match(arg)
        assert m, arg
        return int(m[1]), None if m[2] is None else _unhex(m[2])

    for name, args, result, returned in calls:
        if name == "openat":
            if returned is None or not ours(returned):
                continue
            flags = args[2]
            path = returned
            directory = "O_DIRECTORY" in flags or os.path.isdir(path)
            if path not in inodes:
                inodes[path] = next(counter)
                ops.append(Op("create", inodes[path], path=rel(path),
                              target="dir" if directory else ""))
            elif "O_TRUNC" in flags:
                ops.append(Op("truncate", inodes[path], offset=0))
            fds[result] = (inodes[path], "O_APPEND" in flags)
        elif name == "close":
            fds.pop(fd_of(args[0])[0], None)
        elif name in ("write", "pwrite64"):
            fd, path = fd_of(args[0])
            data = _string(args[1])[:result]
            if path == root + ACKS.encode():
                ops.append(Op("ack", data=data))
                continue
            if fd not in fds:
                continue
            inode, append = fds[fd]
            offset = int(args[3]) if name == "pwrite64" else (-1 if append else -2)
            ops.append(Op("write", inode, data, offset))
        elif name == "ftruncate":
            fd, _ = fd_of(args[0])
            if fd in fds:
                ops.append(Op("truncate", fds[fd][0], offset=int(args[1])))
        elif name in ("fsync", "fdatasync"):
            fd, path = fd_of(args[0])
            if fd in fds:
                ops.append(Op("sync", fds[fd][0], path=rel(path) if path and ours(path)
                              else ""))
        elif name in ("rename", "renameat", "renameat2"):
            strings = [a for a in args if a.startswith('"')]
            old, new = absolute(_string(strings[0])), absolute(_string(strings[1]))
            if not ours(new):
                continue
            inode = inodes.pop(old)
            inodes[new] = inode
            ops.append(Op("rename", inode, path=rel(old), target=rel(new)))
        elif name in ("unlink", "unlinkat"):
            strings = [a for a in args if a.startswith('"')]
            path = absolute(_string(strings[0]))
            if path in inodes:
                del inodes[path]
                ops.append(Op("unlink", path=rel(path)))
    return ops


@dataclass
class State:
    label: str
    point: int  # calls applied
    files: dict[str, bytes]  # relative path -> contents
    acks: list[str]


def _replay(ops: list[Op], count: int, last: str | None = None
            ) -> tuple[dict[int, _Inode], dict[str, int], dict[str, int], list[str]]:
    """Applies ops[:count]; the last one torn or zero-filled when asked.
    Returns the inodes, the current names, the synced names and the acks."""
    inodes: dict[int, _Inode] = {}
    names: dict[str, int] = {}
    durable: dict[str, int] = {}
    acks: list[str] = []
    offsets: dict[int, int] = {}  # inode -> position of a descriptor without O_APPEND
    for index, op in enumerate(ops[:count]):
        if op.name == "ack":
            acks.extend(op.data.decode().splitlines())
        elif op.name == "create":
            inodes[op.inode] = _Inode(directory=op.target == "dir")
            names[op.path] = op.inode
        elif op.name == "write":
            node = inodes[op.inode]
            data = op.data
            if index == count - 1 and last == "torn":
                data = data[: len(data) // 2]
            elif index == count - 1 and last == "zero":
                data = bytes(len(data))
            at = len(node.data) if op.offset == -1 else (
                offsets.get(op.inode, 0) if op.offset == -2 else op.offset)
            if len(node.data) < at:
                node.data.extend(bytes(at - len(node.data)))
            node.data[at:at + len(data)] = data
            if op.offset == -2:
                offsets[op.inode] = at + len(data)
        elif op.name == "truncate":
            node = inodes[op.inode]
            del node.data[op.offset:]
            node.data.extend(bytes(max(0, op.offset - len(node.data))))
        elif op.name == "sync":
            node = inodes[op.inode]
            if node.directory:
                prefix = "" if op.path == "" else op.path + "/"
                for path in list(durable):
                    if path.startswith(prefix) and "/" not in path[len(prefix):]:
                        del durable[path]
                for path, inode in names.items():
                    if path.startswith(prefix) and "/" not in path[len(prefix):]:
                        durable[path] = inode
            else:
                node.synced = bytes(node.data)
        elif op.name == "rename":
            names[op.target] = names.pop(op.path)
        elif op.name == "unlink":
            names.pop(op.path, None)
    return inodes, names, durable, acks


def crash_states(ops: list[Op]):
    """Every crash state of the recorded calls (see the module's text)."""
    for count in range(len(ops) + 1):
        inodes, names, durable, acks = _replay(ops, count)
        files = {p: bytes(inodes[i].data) for p, i in names.items() if not inodes[i].directory}
        yield State("in order", count, files, acks)
        synced = {p: inodes[i].synced for p, i in names.items() if not inodes[i].directory}
        yield State("unsynced data lost", count, synced, acks)
        # Directories are taken as made (mkdir is not followed); a file's
        # name counts only once its directory was synced after it was made.
        kept = {p: inodes[i].synced for p, i in durable.items() if not inodes[i].directory}
        yield State("unsynced names lost", count, kept, acks)
        if count and ops[count - 1].name == "write":
            for last, label in (("torn", "last write torn"), ("zero", "last write zero-filled")):
                inodes, names, _, acks = _replay(ops, count, last)
                files = {p: bytes(inodes[i].data) for p, i in names.items()
                         if not inodes[i].directory}
                yield State(label, count, files, acks)


def materialise(state: State, directory: str) -> None:
    """Writes the state's files under ``directory`` (made afresh)."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for path, data in state.files.items():
        target = os.path.join(directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as handle:
            handle.write(data)
