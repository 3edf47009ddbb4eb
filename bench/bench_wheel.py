"""The self-contained wheel against a source build: size, import time, audit speed.

Run:  .venv/bin/python bench/bench_wheel.py [--baseline PYTHON]   (builds the wheel if missing)

The wheel (scripts/build_wheel.sh, run first when build/dist/repaired holds
none: about a minute after scripts/setup.sh) is installed into build/bench-wheel-env (made if
missing). The
anchor is the source build in --baseline (default: this project's .venv,
linked to the system's shared libraries). Each side runs in fresh processes:
import time is the median wall time of `import tarvex` over 15 processes;
audit_payload is the best per-call time of 5 rounds of 20,000 calls on
payloads of 64 B and 4 KiB cut from the standard library's sources.
"""

from __future__ import annotations

import argparse
import glob
import json
import subprocess
import sys
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

PROBE = r"""
import json, statistics, sys, sysconfig, time, timeit
from pathlib import Path
start = time.perf_counter()
import tarvex
from tarvex_core_rs import TarvexEngine
import_seconds = time.perf_counter() - start
if sys.argv[1] == "import":
    print(json.dumps({"import": import_seconds}))
    raise SystemExit
engine = TarvexEngine()
root = Path(sysconfig.get_paths()["stdlib"])
text = b"".join(p.read_bytes() for p in sorted(root.glob("*.py"))[:40])
origin = getattr(tarvex._native, "pattern_set_origin", None)
out = {"origin": origin() if origin else "host-tuned (built for this CPU)"}
for size in (64, 4096):
    payload = text[:size].decode("utf-8", "ignore").encode()
    calls = 20000
    best = min(timeit.repeat(lambda: engine.audit_payload(payload), number=calls, repeat=5))
    out[str(size)] = best / calls
print(json.dumps(out))
"""


def run(python: str, what: str, cwd: Path) -> dict:
    done = subprocess.run([python, "-c", PROBE, what], capture_output=True, text=True, check=True,
                          cwd=cwd)
    return json.loads(done.stdout)


def measure(python: str, cwd: Path) -> dict:
    imports = sorted(run(python, "import", cwd)["import"] for _ in range(15))
    out = run(python, "audit", cwd)
    out["import"] = imports[len(imports) // 2]
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default=str(REPO / ".venv" / "bin" / "python"))
    args = parser.parse_args()
    pattern = str(REPO / "build" / "dist" / "repaired" / "tarvex-*.whl")
    if not glob.glob(pattern):
        print("no wheel yet: building it (scripts/build_wheel.sh)", file=sys.stderr)
        subprocess.run([str(REPO / "scripts" / "build_wheel.sh")], check=True,
                       stdout=subprocess.DEVNULL)
    wheels = sorted(glob.glob(pattern))
    wheel = Path(wheels[-1])
    env = REPO / "build" / "bench-wheel-env"
    if not (env / "bin" / "python").exists():
        subprocess.run([sys.executable, "-m", "venv", str(env)], check=True)
    subprocess.run([str(env / "bin" / "python"), "-m", "pip", "-q", "install", "--force-reinstall",
                    "--no-deps", str(wheel)], check=True)
    installed = sum(i.file_size for i in zipfile.ZipFile(wheel).infolist())
    print(f"wheel {wheel.name}: {wheel.stat().st_size / 1e6:.2f} MB compressed, "
          f"{installed / 1e6:.2f} MB installed (goal: at most 8 MB compressed)")
    work = REPO / "build" / "bench-cwd"
    work.mkdir(parents=True, exist_ok=True)
    ours = measure(str(env / "bin" / "python"), work)
    base = measure(args.baseline, work)
    print(f"pattern databases: wheel {ours['origin']}, source build {base['origin']}")
    print(f"{'':24}{'wheel':>12}{'source build':>16}{'ratio':>8}")
    print(f"{'import tarvex (ms)':24}{ours['import'] * 1e3:12.2f}{base['import'] * 1e3:16.2f}"
          f"{base['import'] / ours['import']:8.2f}x")
    for size in ("64", "4096"):
        print(f"{'audit_payload ' + size + ' B (us)':24}{ours[size] * 1e6:12.3f}"
              f"{base[size] * 1e6:16.3f}{base[size] / ours[size]:8.2f}x")
    print("ratio: source build time / wheel time (above 1: the wheel is faster)")


if __name__ == "__main__":
    main()
