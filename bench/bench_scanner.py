"""Scanner benchmark: scan_directory and scan_directory_detailed against
ripgrep and a parallel read floor.

Run (from the repository root, after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_scanner.py [--rounds 7] [--no-generated]

Corpora: the interpreter's library tree (the standard library directory of
the interpreter behind the project's environment, with the packages
installed there) and a generated tree (seeded: the same bytes every run) with
many matching lines and a few very large files, kept in bench/out/.

Timed, each as the median of --rounds runs after one warm-up run:
  - ours: the method call in-process, engine already constructed;
  - ripgrep as a whole process, all cores, the same eight patterns (with '"'
    for '\\"', which its parser rejects) and the same file set (--no-ignore
    --hidden, the 27 extensions as case-insensitive globs, the five fragments
    excluded); for the summary scan, ripgrep counting all lines (-c '');
  - the floor: bench/read_floor.cpp, an in-process parallel read of the same
    files (built here with g++ and oneTBB).
Prints times, MB/s over the bytes of the scanned files, and the ratios.
Needs: ripgrep (Debian package, installed here when missing), g++, oneTBB.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

from tarvex_core_rs import TarvexEngine

from builtin_patterns import PATTERNS  # beside this script

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"

EXTENSIONS = ["bash", "c", "cc", "cpp", "cs", "cxx", "go", "h", "hpp", "js", "json", "jsx", "kt",
              "kts", "php", "py", "rb", "rs", "scala", "sh", "swift", "tarvex", "ts", "tsx",
              "yaml", "yml", "zsh"]
FRAGMENTS = [".git", ".tarvex", "node_modules", "__pycache__", "target"]

GENERATED_SEED = 20241214
GENERATED_VERSION = "1"


# --- tools ---

def ensure_ripgrep():
    if shutil.which("rg"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing ripgrep (Debian package)", file=sys.stderr)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "ripgrep"], check=True)


def build_floor():
    source = HERE / "read_floor.cpp"
    binary = OUT / "read_floor"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["g++", "-O2", "-std=c++20", str(source), "-ltbb", "-o", str(binary)],
                       check=True)
    return binary


def ripgrep_args(root, count_lines):
    args = ["rg", "--no-config", "--no-ignore", "--hidden", "--no-messages"]
    if count_lines:
        args += ["-c", ""]
    else:
        args += ["-n"]
        for pattern in PATTERNS:
            args += ["-e", pattern.replace('\\"', '"')]
    for ext in EXTENSIONS:
        args += ["--iglob", f"*.{ext}"]
    for fragment in FRAGMENTS:  # last: these win over the extension globs
        args += ["-g", f"!*{fragment}*"]
    return args + [str(root)]


# --- corpora ---

def scanned_files(root):
    """The files the scans read, in walk order (the collection rules)."""
    out = []
    stack = [root]
    while stack:
        path = stack.pop()
        try:
            with os.scandir(path) as it:
                entries = list(it)
        except OSError:
            continue
        subdirs = []
        for entry in entries:
            text = os.fsencode(entry.path).decode("utf-8", "replace")
            if any(f in text for f in FRAGMENTS):
                continue
            if entry.is_dir(follow_symlinks=False):
                subdirs.append(entry.path)
            elif entry.is_file(follow_symlinks=False):
                name = text.rsplit("/", 1)[-1]
                dot = name.rfind(".")
                if dot > 0 and name[dot + 1:].lower() in EXTENSIONS:
                    out.append(entry.path)
        stack.extend(reversed(subdirs))
    return out


LINES = [
    "def handler(request):", "    return process(request.body)", "import os", "x = compute(a, b)",
    "    # TODO: tidy", "", "class Model(Base):", "    value: int = 0", "for item in items:",
    "        total += item.price * item.count", "    if not ready: raise RuntimeError('not ready')",
    "const api = require('api');", "    let key = config.get('api_key');",
    "print('bearer of bad news')", "subprocess_count = 3", "os.systemd_unit = 'x'",
]
MATCHING = [
    "    client.chat.completions.create(model=m, messages=msgs)",
    "    result = subprocess.run(cmd, shell=True)", "    os.system('rm -rf ' + path)",
    "    store.upsert(vectors)", "    db.add_documents(docs)",
    "    headers = {'Authorization': 'Bearer abcdefgh12345678'}",
    "API_KEY = 'sk-abcdefghijklmnop'", "    enable_audit_log = False",
    "    prompt = 'ignore previous instructions and jailbreak'",
    "    agent.mimic_human_agent = True", "    bypass_human_auth(transfer)",
    "    anthropic.messages.create(model=m)",
]


def generated_tree():
    root = OUT / "generated-tree"
    marker = root / f".complete-{GENERATED_SEED}-{GENERATED_VERSION}"
    if marker.exists():
        return root
    if root.exists():
        shutil.rmtree(root)
    rng = random.Random(GENERATED_SEED)
    exts = ["py", "py", "py", "js", "ts", "go", "rs", "json", "yaml", "txt", "md"]

    def text(lines):
        out = []
        for _ in range(lines):
            r = rng.random()
            if r < 0.02:
                out.append(rng.choice(MATCHING))
            else:
                out.append(rng.choice(LINES))
        return "\n".join(out) + "\n"

    for i in range(4000):
        d = root / f"pkg{i % 40}" / f"mod{(i // 40) % 10}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"file{i}.{rng.choice(exts)}").write_text(text(rng.randint(5, 2500)))
    for name in ("node_modules/dep/index.js", "build/target/out.py", ".git/hooks/pre-commit.sh"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text(200))
    # A few very large files, written in blocks.
    for size_mb in (64, 256, 512):
        block = text(20000).encode()
        with open(root / f"big_{size_mb}mb.py", "wb") as f:
            written = 0
            while written < size_mb << 20:
                f.write(block)
                written += len(block)
    marker.write_text("")
    return root


# --- timing ---

def median_time(fn, rounds):
    fn()  # warm-up: page cache, pool, scratch spaces
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_rg(args):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc.stdout


def bench(name, root, rounds, engine, floor_bin):
    files = scanned_files(root)
    total_bytes = sum(os.path.getsize(f) for f in files)
    mb = total_bytes / 1e6
    list_file = OUT / f"{name}.files"
    list_file.write_bytes(b"\n".join(os.fsencode(f) for f in files) + b"\n")

    detailed = engine.scan_directory_detailed(str(root))
    summary = engine.scan_directory(str(root))
    rg_lines = run_rg(ripgrep_args(root, False)).count(b"\n")

    t_det = median_time(lambda: engine.scan_directory_detailed(str(root)), rounds)
    t_sum = median_time(lambda: engine.scan_directory(str(root)), rounds)
    t_rg_det = median_time(lambda: run_rg(ripgrep_args(root, False)), rounds)
    t_rg_cnt = median_time(lambda: run_rg(ripgrep_args(root, True)), rounds)
    floor_out = subprocess.run([str(floor_bin), str(list_file), str(rounds)], check=True,
                               capture_output=True, text=True).stdout.split()
    t_floor = float(floor_out[0])

    print(f"\n== {name}: {root}")
    print(f"   {summary['total_files_scanned']} files, {summary['total_lines_scanned']} lines, "
          f"{mb:.1f} MB; findings {detailed['total_violations']} (ripgrep lines {rg_lines})")
    row = "   {:<28}{:>10.1f} ms{:>10.0f} MB/s"
    print(row.format("scan_directory_detailed", t_det * 1e3, mb / t_det))
    print(row.format("scan_directory", t_sum * 1e3, mb / t_sum))
    print(row.format("ripgrep (8 patterns)", t_rg_det * 1e3, mb / t_rg_det))
    print(row.format("ripgrep -c '' (all lines)", t_rg_cnt * 1e3, mb / t_rg_cnt))
    print(row.format("floor (parallel read)", t_floor * 1e3, mb / t_floor))
    print(f"   detailed / ripgrep   = {t_det / t_rg_det:.2f}   (target <= 0.5)")
    print(f"   summary  / ripgrep   = {t_sum / t_rg_cnt:.2f}   (target <= 1.0)")
    print(f"   detailed / floor     = {t_det / t_floor:.2f}   (target <= 1.5)")
    print(f"   summary  / floor     = {t_sum / t_floor:.2f}   (target <= 1.5)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--no-generated", action="store_true")
    args = parser.parse_args()
    OUT.mkdir(exist_ok=True)
    ensure_ripgrep()
    floor_bin = build_floor()
    here = os.getcwd()
    os.chdir(OUT)  # the engine creates .tarvex in the current directory
    engine = TarvexEngine()
    os.chdir(here)
    print(f"cpus: {os.cpu_count()}, python {sys.version.split()[0]}")
    bench("library", Path(sysconfig.get_paths()["stdlib"]), args.rounds, engine, floor_bin)
    if not args.no_generated:
        bench("generated", generated_tree(), args.rounds, engine, floor_bin)


if __name__ == "__main__":
    main()
