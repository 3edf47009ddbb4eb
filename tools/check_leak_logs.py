#!/usr/bin/env python3
"""Judges the sanitizer logs of the Python tests run against the ASan build.

The interpreter under those tests is not ours, and it keeps some of what it
allocates until exit. Where it has symbols, tests/lsan.supp names its
allocator entry points; a distribution's interpreter (Debian's python3.11)
has none, so LeakSanitizer shows its frames only as the executable and an
offset. Suppressing that executable would hide every leak of the extension
too: LeakSanitizer matches a suppression against any frame of a leak's
stack, and each call into the extension has interpreter frames below it.

So the test command lets LeakSanitizer report every leak into per-process
log files (log_path, with exitcode=0 so that a leak does not change the exit
status a test sees) and this tool decides: a leak counts when a frame of its
allocation stack lies in one of the project's modules (the extension, the
test probe); a leak with no such frame is the interpreter's or another
library's own, and is only tallied. Any other report (an ASan error, a UBSan
runtime error, LeakSanitizer failing to run) fails as it stands.

The frames must name their module: the test command sets
stack_trace_format so that each frame line ends in "[module PATH]".

    tools/check_leak_logs.py DIR    # exit 1 printing each leak of ours and every other report
"""

from __future__ import annotations

import fnmatch
import re
import sys
from pathlib import Path

# The modules built from this project that the Python tests load.
OUR_MODULES = ("tarvex_core_rs*.so", "_native*.so", "_tarvex_boundary_probe*.so")
LEAK_HEADER = re.compile(
    r"^(Direct|Indirect) leak of (\d+) byte\(s\) in \d+ object\(s\) allocated from:")
FRAME = re.compile(r"^\s+#\d+ .*\[module (?P<module>.*)\]\s*$")
LEAKS_FOUND = "ERROR: LeakSanitizer: detected memory leaks"
OTHER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:")


class Leak:
    def __init__(self, log: Path, size: int, header: str):
        self.log, self.bytes, self.text = log, size, [header]
        self.modules: list[str | None] = []  # None: the frame names no module

    @property
    def ours(self) -> bool:
        return any(fnmatch.fnmatch(Path(module).name, pattern)
                   for module in self.modules if module for pattern in OUR_MODULES)


def read_log(path: Path) -> tuple[list[Leak], bool]:
    """The leaks one log reports, and whether it reports anything else."""
    leaks: list[Leak] = []
    other = False
    current: Leak | None = None
    for line in path.read_text(errors="replace").splitlines():
        header = LEAK_HEADER.match(line)
        if header:
            current = Leak(path, int(header.group(2)), line)
            leaks.append(current)
            continue
        if current is not None:
            frame = FRAME.match(line)
            if frame:
                current.text.append(line)
                current.modules.append(frame.group("module"))
                continue
            if line.strip().startswith("#"):  # a frame that names no module: cannot be judged
                current.text.append(line)
                current.modules.append(None)
                continue
            current = None
        if LEAKS_FOUND not in line and OTHER_REPORT.search(line):
            other = True
    return leaks, other


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    logs = sorted(p for p in Path(argv[1]).iterdir() if p.is_file())
    failed = False
    theirs: list[Leak] = []
    for log in logs:
        leaks, other = read_log(log)
        unjudged = [leak for leak in leaks if None in leak.modules]
        if other or unjudged:
            # An error report, or frames that do not name their module: shown whole.
            print(f"--- {log}", file=sys.stderr)
            print(log.read_text(errors="replace"), file=sys.stderr)
            failed = True
            continue
        for leak in leaks:
            if leak.ours:
                print(f"--- leak of the project's code ({log}):", file=sys.stderr)
                print("\n".join(leak.text), file=sys.stderr)
                failed = True
            else:
                theirs.append(leak)
    if theirs:
        modules = sorted({Path(m).name for leak in theirs for m in leak.modules if m})
        size = sum(leak.bytes for leak in theirs)
        print(f"{len(theirs)} leak(s), {size} bytes, with no frame in the project's modules"
              f" (the interpreter's and other libraries' own, in "
              f"{', '.join(modules)}): not counted", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
