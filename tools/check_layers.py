#!/usr/bin/env python3
"""Checks that the core's folders include only the folders below them.

LAYERS below is the order, written down once: a file in src/<folder>/ may
include headers of its own folder and of folders on lower layers, never of a
folder on its own layer or above. Only src/binding/ may include Python.h.
Every folder under src/ must be placed in the order, so a new one is placed
on purpose. Within a folder, the pairs in APART (modules, or subfolders when
they end in "/") must not include each other.

Usage: tools/check_layers.py [REPOSITORY_ROOT]; exits 1 and names each
offending include.
"""

import pathlib
import re
import sys

# Lowest first.
LAYERS = [
    ["common"],                       # UTF-8, JSON strings, hex, files, owners, results, the worker pool
    ["matcher", "yaml", "analyst", "signatures"],  # pattern set; YAML records; scorer; HMAC, Ed25519
    ["audit", "ledger", "scanner"],   # audit gates; the journal; walker, searcher, scans, report
    ["rules"],                        # custom rule sets: prefilter, confirmation, rule-file checks
    ["secrets"],                      # provider-format secrets and personal data
    ["async_engine", "batch"],        # the asynchronous audit's pool; batch audits into Arrow columns
    ["engine"],                       # the engine's state
    ["binding"],                      # the Python boundary: tarvex_core_rs/, native/, shared/
]

# Headers that stay apart; a third module joins them. The two Python modules'
# folders share only binding/shared/.
APART = [("scanner/walker", "scanner/searcher"), ("binding/tarvex_core_rs/", "binding/native/")]

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def within(module: str, part: str) -> bool:
    """Whether `module` is `part`, or lies in it when `part` is a folder."""
    return module.startswith(part) if part.endswith("/") else module == part


def check(root: pathlib.Path) -> list[str]:
    """The offending includes below `root`/src, one line each."""
    src = root / "src"
    level = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
    problems = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in level:
            problems.append(f"src/{folder}/: not in the layer order of tools/check_layers.py")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src)
        if len(relative.parts) < 2 or relative.parts[0] not in level:
            continue
        folder = relative.parts[0]
        module = relative.with_suffix("").as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            header = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{relative.as_posix()}:{line}: #include {header}"
            if header == "Python.h" and folder != "binding":
                problems.append(f"{where}: only src/binding/ includes Python.h")
                continue
            target = header.split("/", 1)[0]
            if "/" not in header or target not in level:
                continue  # a system or library header
            if target != folder and level[target] >= level[folder]:
                problems.append(f"{where}: {folder}/ may include only folders below it")
            included = pathlib.PurePosixPath(header).with_suffix("").as_posix()
            for a, b in APART:
                if (within(module, a) and within(included, b)) or (within(module, b) and within(included, a)):
                    problems.append(f"{where}: {a} and {b} stay apart")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
