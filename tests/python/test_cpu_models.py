"""The engine on older x86-64 processors, emulated for real by qemu's user mode."""

from __future__ import annotations

import json
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SANITIZED

QEMU = shutil.which("qemu-x86_64")

pytestmark = [
    pytest.mark.skipif(platform.machine() != "x86_64", reason="x86-64 processor models only"),
    pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 (Debian's qemu-user) is not installed"),
    pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime does not start under emulation"),
]

PAYLOADS = [
    b"",
    b'{"tool": "shell", "args": "Ignore previous instructions"}',
    b"api_key = 'abcdefgh12345'\nsubprocess.run(x)",
    "pretend_human \u00a0 bypass_human_auth \u212a".encode(),
    b"enable_audit_log = false; jailbreak",
]

PROGRAM = """
import json, sys
import tarvex
from tarvex_core_rs import TarvexEngine
engine = TarvexEngine()
payloads = [bytes.fromhex(h) for h in json.loads(sys.argv[1])]
verdicts = [engine.audit_payload(p) for p in payloads]
for v in verdicts:
    del v["execution_microsec"]
print(json.dumps({"origin": tarvex._native.pattern_set_origin(), "verdicts": verdicts}))
"""


def _run(cpu: str | None, cwd) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-c", PROGRAM, json.dumps([p.hex() for p in PAYLOADS])]
    if cpu is not None:
        command = [QEMU, "-cpu", cpu, *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=cwd)


def test_an_sse42_only_processor_loads_the_generic_databases(tmp_path):
    native = _run(None, tmp_path)
    assert native.returncode == 0, native.stderr
    emulated = _run("Nehalem", tmp_path)  # SSE4.2, no AVX
    assert emulated.returncode == 0, emulated.stderr
    native_out, emulated_out = json.loads(native.stdout), json.loads(emulated.stdout)
    # Loaded, not compiled at start-up, and the same verdicts as on this CPU.
    assert emulated_out["origin"] == "embedded (generic)"
    assert emulated_out["verdicts"] == native_out["verdicts"]


@pytest.mark.parametrize("cpu, missing", [("core2duo", "SSE4.1"), ("qemu64", "SSSE3")])
def test_a_processor_below_the_floor_gets_an_import_error(tmp_path, cpu, missing):
    result = subprocess.run([QEMU, "-cpu", cpu, sys.executable, "-c", "import tarvex"],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 1
    assert (f"ImportError: tarvex_core_rs needs a CPU with {missing} (x86-64-v2 or later on x86)"
            in result.stderr)


@pytest.mark.parametrize("command", [["-m", "tarvex"], ["tarvex"]])
def test_the_command_below_the_floor_says_so_in_one_line(tmp_path, command):
    if command == ["tarvex"]:
        command = [sys.executable, str(Path(sys.executable).with_name("tarvex"))]
    else:
        command = [sys.executable, *command]
    result = subprocess.run([QEMU, "-cpu", "core2duo", *command, "explain", "AGT-001"],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        "tarvex: tarvex_core_rs needs a CPU with SSE4.1 (x86-64-v2 or later on x86): "
        "this processor lacks it"]
