"""Governance files: rule loading and the mitigation file, against PyYAML.

    scripts/setup.sh --bench && .venv/bin/python bench/bench_governance.py [--files 10000] [--entries 10000] [--repeat 5]

Needs the engine installed in .venv (scripts/setup.sh) and PyYAML built with
libyaml (the "test" extra installs it).

1. load_rules_from_dir over a generated tree of rule files (three rules each,
   100 files per directory), beside a pure-Python loader doing the same work:
   walk following directory links with cycle detection by device and inode,
   read each "*.tarvex" regular file, parse it with PyYAML's C loader
   (yaml.CSafeLoader, on the same libyaml parser) and check the record shapes
   and required keys, filling a table keyed by rule ID. Target: at least 5x.
2. TarvexEngine() with a mitigation file of N entries, beside the constructor
   without one and a Python loader of the same file with the same loader.

Each figure is the best of --repeat runs on a warm page cache, from one run
of this script.
"""

import argparse
import os
import stat
import tempfile
import time

import yaml

from tarvex_core_rs import TarvexEngine

RULE = """\
  - id: {ns}-{i:03d}
    name: Rule {i} of {ns}
    category: data-protection
    severity: HIGH
    description: >
      Blocks agent actions that move customer records
      outside the approved boundary.
    runtime_pattern: '(?i)export\\s+customer'
    primitives:
      action: export
      object: customer_records
      authority: board_policy
"""


def make_rule_tree(root, files):
    per_dir = 100
    for f in range(files):
        directory = os.path.join(root, f"domain{f // per_dir:03d}")
        if f % per_dir == 0:
            os.makedirs(directory)
        ns = f"D{f:05d}"
        text = f"namespace: {ns}\nversion: '1.{f}'\nrules:\n"
        text += "".join(RULE.format(ns=ns, i=i) for i in range(3))
        with open(os.path.join(directory, f"rules{f % per_dir:03d}.tarvex"), "w") as out:
            out.write(text)


# --- the pure-Python reference loader ---

TEXT = (str, int, float, bool, type(None))


def python_rule_file(data):
    if not isinstance(data, dict) or not {"namespace", "version", "rules"} <= data.keys():
        return None
    if not isinstance(data["namespace"], TEXT) or not isinstance(data["version"], TEXT):
        return None
    rules = data["rules"] if data["rules"] is not None else []
    if not isinstance(rules, list):
        return None
    out = []
    for rule in rules:
        if not isinstance(rule, dict) or not {"id", "name", "severity"} <= rule.keys():
            return None
        for key in ("id", "name", "severity", "category", "description", "runtime_pattern"):
            if not isinstance(rule.get(key), TEXT):
                return None
        primitives = rule.get("primitives")
        if primitives is not None:
            if not isinstance(primitives, dict):
                return None
            for key in ("action", "object", "context", "authority", "flow"):
                if not isinstance(primitives.get(key), TEXT):
                    return None
        out.append(rule)
    return out


def python_load_rules(root):
    table = {}
    first = os.stat(root)
    visited = {(first.st_dev, first.st_ino)}
    stack = [root]
    while stack:
        directory = stack.pop()
        try:
            names = os.listdir(directory)
        except OSError:
            continue
        for name in names:
            path = os.path.join(directory, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode):
                if (st.st_dev, st.st_ino) not in visited:
                    visited.add((st.st_dev, st.st_ino))
                    stack.append(path)
                continue
            dot = name.rfind(".")
            if dot <= 0 or name[dot + 1:] != "tarvex" or not stat.S_ISREG(st.st_mode):
                continue
            try:
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8")
                rules = python_rule_file(yaml.load(text, Loader=yaml.CSafeLoader))
            except (OSError, UnicodeDecodeError, yaml.YAMLError):
                continue
            for rule in rules or ():
                table[str(rule["id"])] = rule
    return table


def python_load_mitigations(path):
    with open(path, "rb") as f:
        data = yaml.load(f.read().decode("utf-8"), Loader=yaml.CSafeLoader)
    table = {}
    for rule_id, entry in data["mitigations"].items():
        table[str(rule_id)] = (str(entry["name"]), str(entry["remediation"]).strip())
    return table


def best(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--entries", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tarvex-bench-") as tmp:
        root = os.path.join(tmp, "gov")
        make_rule_tree(root, args.files)
        engine = TarvexEngine()
        engine.load_rules_from_dir(root)  # warm the page cache
        ours, result = best(args.repeat, lambda: engine.load_rules_from_dir(root))
        theirs, table = best(args.repeat, lambda: python_load_rules(root))
        assert result["total_rules_loaded"] == len(table) == 3 * args.files
        assert set(result["rule_ids"]) == set(table)
        print(f"load_rules_from_dir, {args.files} files, {3 * args.files} rules")
        print(f"  tarvex                 {ours * 1e3:9.1f} ms  ({ours / args.files * 1e6:.1f} us/file)")
        print(f"  python + CSafeLoader   {theirs * 1e3:9.1f} ms  ({theirs / args.files * 1e6:.1f} us/file)")
        print(f"  speedup                {theirs / ours:9.1f}x   (target >= 5x)")

        work = os.path.join(tmp, "work")
        os.makedirs(os.path.join(work, "tarvex", "governance"))
        os.chdir(work)
        bare, _ = best(args.repeat, TarvexEngine)
        path = os.path.join("tarvex", "governance", "mitigation.tarvex")
        with open(path, "w") as out:
            out.write("version: 1\nmitigations:\n")
            for i in range(args.entries):
                out.write(f"  R-{i:05d}:\n    name: Rule {i}\n    remediation: |\n"
                          f"      Reroute the call for review ({i}).\n      Log the attempt.\n")
        loaded, engine = best(args.repeat, TarvexEngine)
        assert engine.generate_healing_payload("R-00000", "", "", "")["rule_name"] == "Rule 0"
        theirs, table = best(args.repeat, lambda: python_load_mitigations(path))
        assert len(table) == args.entries
        print(f"TarvexEngine(), mitigation file of {args.entries} entries")
        print(f"  without the file       {bare * 1e3:9.3f} ms")
        print(f"  with the file          {loaded * 1e3:9.3f} ms  (file: {(loaded - bare) * 1e3:.3f} ms)")
        print(f"  python + CSafeLoader   {theirs * 1e3:9.3f} ms  (file alone)")
        print(f"  speedup on the file    {theirs / (loaded - bare):9.1f}x")
        os.chdir(tmp)


if __name__ == "__main__":
    main()
