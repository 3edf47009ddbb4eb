"""Custom-rule benchmark: about 200 real-world secret patterns as .tarvex rules.

Run (from the repository root, after scripts/setup.sh --bench):

    .venv/bin/python bench/bench_rules.py [--rounds 5] [--no-ripgrep] [--many 100000]

Patterns: bench/data/secret_patterns/ (see its NOTICE): the regexes that the
Apache-licensed apkleaks package ships as data, and patterns written in the
same style. They are written into rule files in a temporary directory.

Timed (median of --rounds unless said otherwise):
  - cold compile: RuleSet load + compile with no cache (every database built);
  - cached load: RuleSet load + compile with a warm cache (files read and
    checked, patterns compiled by PCRE2, databases read from the cache);
  - audit of a 4 KiB payload (stdlib source text, with and without a secret),
    per call, through the Python API;
  - detailed scan of the standard library and this environment's
    site-packages: the custom rules (RuleSet.scan) against the engine's
    built-in eight-pattern scan (scan_directory_detailed) of the same roots;
  - ripgrep, once per pattern (rg -P, PCRE2 with Unicode, --crlf so that a
    line is its text without "\\r\\n", as here), over the same roots, all
    cores; its matching (file, line, rule) triples, restricted to the files
    our scan reads (extension and path-fragment rules, valid UTF-8), are
    compared with ours. Known dialect differences: PCRE2's own \\s also takes
    U+180E, ours does not; and ripgrep lets a pattern match the line's own
    "\\n" (a trailing ["'\\s] does), while here the line without its
    terminator is the subject, as in the built-in scan. Each line found by
    one side only is explained by an independent engine (the regex module,
    with \\s as White_Space) where one of these accounts for it; any other
    difference is printed as unexplained.
  - --many N: cold compile of N generated rules (literal prefix and a class
    repeat), the scale that stays out of the test command.
Needs ripgrep (Debian package; installed here when missing).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit
from pathlib import Path

from tarvex import rules as tr
from tarvex_core_rs import TarvexEngine

HERE = Path(__file__).resolve().parent
DATA = HERE / "data" / "secret_patterns"

EXTENSIONS = ["bash", "c", "cc", "cpp", "cs", "cxx", "go", "h", "hpp", "js", "json", "jsx", "kt",
              "kts", "php", "py", "rb", "rs", "scala", "sh", "swift", "tarvex", "ts", "tsx",
              "yaml", "yml", "zsh"]
FRAGMENTS = [".git", ".tarvex", "node_modules", "__pycache__", "target"]


def patterns() -> list[tuple[str, str]]:
    out = []
    data = json.loads((DATA / "apkleaks_regexes.json").read_text())
    for name, value in data.items():
        values = value if isinstance(value, list) else [value]
        for i, pattern in enumerate(values):
            out.append((f"APK-{name}-{i}", pattern))
    for line in (DATA / "tarvex_patterns.tsv").read_text().splitlines():
        if line and not line.startswith("#"):
            rule_id, pattern = line.split("\t", 1)
            out.append((rule_id, pattern))
    return out


def write_rules(directory: Path, rules: list[tuple[str, str]], per_file: int = 25) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    for start in range(0, len(rules), per_file):
        lines = ["namespace: secrets", "version: 1", "rules:"]
        for rule_id, pattern in rules[start:start + per_file]:
            lines += [f"  - id: {json.dumps(rule_id)}", f"    name: {json.dumps(rule_id)}",
                      "    severity: high", "    category: secret",
                      f"    runtime_pattern: {json.dumps(pattern)}"]
        (directory / f"rules_{start // per_file:04d}.tarvex").write_text("\n".join(lines) + "\n")


def median(fn, rounds):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def load(directory, cache_dir):
    rules = tr.RuleSet(directory, cache_dir=cache_dir)
    rules.compile()
    return rules


def ensure_ripgrep():
    if shutil.which("rg"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing ripgrep (Debian package)", file=sys.stderr)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "ripgrep"], check=True)


def read_by_us(path: str, cache: dict[str, bool]) -> bool:
    """Whether our scan reads this file (collection rules, valid UTF-8)."""
    known = cache.get(path)
    if known is None:
        name = path.rsplit("/", 1)[-1]
        dot = name.rfind(".")
        known = (dot > 0 and name[dot + 1:].lower() in EXTENSIONS
                 and not any(f in path for f in FRAGMENTS))
        if known:
            try:
                Path(path).read_bytes().decode("utf-8")
            except (OSError, UnicodeDecodeError):
                known = False
        cache[path] = known
    return known


def ripgrep(rules, roots):
    base = ["rg", "--no-config", "--no-ignore", "--hidden", "--no-messages", "-P", "--crlf",
            "-n", "--no-heading", "--with-filename"]
    for ext in EXTENSIONS:
        base += ["--iglob", f"*.{ext}"]
    for fragment in FRAGMENTS:
        base += ["-g", f"!*{fragment}*"]
    found = set()
    failed = []
    readable: dict[str, bool] = {}
    started = time.perf_counter()
    for rule in rules:
        done = subprocess.run(base + ["-e", rule.pattern, "--"] + roots, capture_output=True)
        if done.returncode not in (0, 1):
            failed.append((rule.rule_id, done.stderr.decode(errors="replace").strip()[:200]))
            continue
        for line in done.stdout.split(b"\n"):
            if not line:
                continue
            path, number, _ = line.split(b":", 2)
            path = os.fsdecode(path)
            if read_by_us(path, readable):
                found.add((path, int(number), rule.rule_id))
    return time.perf_counter() - started, found, failed


# \s and \S as the rule dialect has them (White_Space), for the regex module.
_WHITE_SPACE = ("\\t\\n\\x0b\\x0c\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029"
                "\\u202f\\u205f\\u3000")


def reference(pattern: str):
    """The rule's pattern in the regex module (an engine independent of ours), or None."""
    try:
        import regex
    except ImportError:
        return None
    out, i, in_class = [], 0, False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            pair = pattern[i:i + 2]
            if pair in ("\\s", "\\S"):
                body = _WHITE_SPACE
                if in_class:  # \S in a class stays the regex module's own
                    out.append(body if pair == "\\s" else pair)
                else:
                    out.append(f"[{body}]" if pair == "\\s" else f"[^{body}]")
            else:
                out.append(pair)
            i += 2
            continue
        if c == "[" and not in_class:
            in_class = True
        elif c == "]" and in_class and out and out[-1] != "[":
            in_class = False
        out.append(c)
        i += 1
    try:
        return regex.compile("".join(out), regex.V0)
    except regex.error:
        return None


def explain(differences, rules, side):
    """Sorts lines found by one side only into known dialect differences."""
    by_id = {rule.rule_id: rule for rule in rules}
    compiled = {}
    reasons: dict[str, int] = {}
    unexplained = []
    for path, number, rule_id in sorted(differences):
        if rule_id not in compiled:
            compiled[rule_id] = reference(by_id[rule_id].pattern)
        ref = compiled[rule_id]
        lines = Path(path).read_bytes().split(b"\n")
        text = lines[number - 1].decode("utf-8") if number <= len(lines) else ""
        if number < len(lines) and text.endswith("\r"):
            text = text[:-1]
        reason = None
        if ref is not None and side == "ripgrep":
            if not ref.search(text) and ref.search(text + "\n"):
                reason = 'the match takes the line\'s own "\\n"'
            elif not ref.search(text) and ref.search(text.replace("\u180e", " ")):
                reason = "PCRE2's \\s takes U+180E"
        if reason is None:
            unexplained.append((path, number, rule_id))
        else:
            reasons[reason] = reasons.get(reason, 0) + 1
    for reason, count in sorted(reasons.items()):
        print(f"  only {side}, dialect: {reason}: {count} lines")
    for triple in unexplained[:10]:
        print(f"  only {side}, unexplained: {triple}")
    return unexplained


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-ripgrep", action="store_true")
    parser.add_argument("--many", type=int, default=0, help="also compile this many generated rules")
    args = parser.parse_args()

    source = patterns()
    work = Path(tempfile.mkdtemp(prefix="tarvex-bench-rules-"))
    try:
        rules_dir = work / "rules"
        write_rules(rules_dir, source)
        print(f"rules: {len(source)} patterns in {len(list(rules_dir.iterdir()))} files; "
              f"{os.cpu_count()} cores")
        problems = tr.RuleSet(rules_dir, cache_dir=None).check()
        for problem in problems:
            print(f"  refused: {problem}")

        cold = median(lambda: load(rules_dir, None), args.rounds)
        cache_dir = str(work / "cache")
        first = time.perf_counter()
        loaded = load(rules_dir, cache_dir)
        first = time.perf_counter() - first
        cached = median(lambda: load(rules_dir, cache_dir), args.rounds)
        unfiltered = [r.rule_id for r in loaded.rules if r.prefiltered is False]
        print(f"cold compile (no cache):      {cold * 1000:8.1f} ms   target 5000 ms  "
              f"({cold / 5:.2f} of target)")
        print(f"cold compile, filling cache:  {first * 1000:8.1f} ms   "
              f"({loaded.cache_info[0]} databases)")
        print(f"cached load:                  {cached * 1000:8.1f} ms   target 20 ms    "
              f"({cached / 0.020:.2f} of target)")
        print(f"rules without a prefilter:    {len(unfiltered)} {unfiltered[:8]}")

        stdlib = Path(sysconfig.get_paths()["stdlib"])
        text = b"".join(p.read_bytes() for p in sorted(stdlib.glob("*.py"))[:40])
        clean = text[:4096]
        dirty = clean[:2000] + b' token = "ghp_' + b"a" * 36 + b'" ' + clean[2100:]
        dirty = dirty[:4096]
        for label, payload in (("clean", clean), ("with a secret", dirty)):
            count = 20000
            seconds = min(timeit.repeat(lambda: loaded.audit(payload), number=count, repeat=5))
            found = [m.rule_id for m in loaded.audit(payload)]
            print(f"audit 4 KiB payload, {label:13s} {seconds / count * 1e6:8.2f} us   target 10 us"
                  f"   matches {found}")

        roots = [str(stdlib), sysconfig.get_paths(vars={"base": sys.prefix})["purelib"]]
        cwd = os.getcwd()
        os.chdir(work)  # the engine keeps its journal in ./.tarvex
        try:
            engine = TarvexEngine()
            builtin_result = None

            def builtin():
                nonlocal builtin_result
                builtin_result = [engine.scan_directory_detailed(r) for r in roots]

            builtin_time = median(builtin, args.rounds)
        finally:
            os.chdir(cwd)
        custom_result = []

        def custom():
            nonlocal custom_result
            custom_result = loaded.scan(roots)

        custom_time = median(custom, args.rounds)
        files = sum(r["total_files_scanned"] for r in builtin_result)
        lines = sum(r["total_lines_scanned"] for r in builtin_result)
        print(f"tree: {', '.join(roots)}: {files} files, {lines} lines")
        print(f"built-in detailed scan:       {builtin_time * 1000:8.1f} ms   "
              f"({sum(r['total_violations'] for r in builtin_result)} findings)")
        print(f"custom-rule detailed scan:    {custom_time * 1000:8.1f} ms   "
              f"({len(custom_result)} findings)   ratio {custom_time / builtin_time:.2f} "
              f"(target <= 3)")

        if not args.no_ripgrep:
            ensure_ripgrep()
            rg_time, rg_found, failed = ripgrep(loaded.rules, roots)
            ours = {(f.path, f.line, f.rule_id) for f in custom_result}
            print(f"ripgrep -P once per pattern:  {rg_time * 1000:8.1f} ms   "
                  f"ratio {rg_time / custom_time:.1f}x slower than ours (target >= 20)")
            for rule_id, message in failed:
                print(f"  ripgrep refused {rule_id}: {message}")
            skip = {rule_id for rule_id, _ in failed}
            ours = {t for t in ours if t[2] not in skip}
            print(f"matching lines: ours {len(ours)}, ripgrep {len(rg_found)}, "
                  f"only ours {len(ours - rg_found)}, only ripgrep {len(rg_found - ours)}")
            unexplained = (explain(ours - rg_found, loaded.rules, "ours")
                           + explain(rg_found - ours, loaded.rules, "ripgrep"))
            print(f"unexplained differences: {len(unexplained)}")

        if args.many:
            many_dir = work / "many"
            write_rules(many_dir, [(f"GEN-{i}", f"gen{i}_tok[A-Za-z0-9]{{16}}")
                                   for i in range(args.many)], per_file=1000)
            started = time.perf_counter()
            generated = load(many_dir, None)
            print(f"cold compile of {args.many} rules: {time.perf_counter() - started:8.1f} s "
                  f"({sum(1 for r in generated.rules if r.prefiltered)} prefiltered)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
