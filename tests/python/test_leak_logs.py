"""The sanitizer stage's judge of leak logs (tools/check_leak_logs.py): a leak
with a frame in the project's modules fails, however deep the frame; a leak
of the interpreter alone is only tallied; any other report fails."""

import importlib.util
import pathlib

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_leak_logs.py"

MALLOC = ("    #0 0x7f71560b89cf in __interceptor_malloc asan_malloc_linux.cpp:69 "
          "[module /usr/lib/gcc/x86_64-linux-gnu/12/libasan.so]")
PYTHON = "    #{n} 0x55d0e1{n}0  (/usr/bin/python3.11+0x1c4a{n}0) [module /usr/bin/python3.11]"
EXTENSION = ("    #{n} 0x7f7155bf0f79 in engine_new src/lib/engine_type.cpp:44 "
             "[module /work/build/asan/src/lib/tarvex_core_rs.abi3.so]")
PROBE = ("    #{n} 0x7f7155bf0f79 in probe_call tests/probe/boundary_probe.cpp:9 "
         "[module /work/build/asan/tests/probe/_tarvex_boundary_probe.abi3.so]")


def leak_log(*stacks, kind="Direct"):
    blocks = []
    for frames in stacks:
        lines = [MALLOC] + [frame.format(n=n) for n, frame in enumerate(frames, 1)]
        header = f"{kind} leak of 24 byte(s) in 1 object(s) allocated from:"
        blocks.append("\n".join([header, *lines]))
    return ("=================================================================\n"
            "==17084==ERROR: LeakSanitizer: detected memory leaks\n\n"
            + "\n\n".join(blocks)
            + "\n\nSUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).\n")


@pytest.fixture(scope="module")
def judge():
    spec = importlib.util.spec_from_file_location("check_leak_logs", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    "log, fails, shown",
    [
        pytest.param(leak_log([PYTHON] * 3), False, "1 leak(s), 24 bytes",
                     id="the interpreter's own"),
        pytest.param(leak_log([PYTHON, PYTHON], [PYTHON]), False, "2 leak(s), 48 bytes",
                     id="two of the interpreter's"),
        # A call into the extension always has interpreter frames below it.
        pytest.param(leak_log([EXTENSION, PYTHON, PYTHON]), True, "in engine_new",
                     id="the extension's"),
        pytest.param(leak_log([PYTHON, PYTHON, EXTENSION, PYTHON]), True, "in engine_new",
                     id="the interpreter's on behalf of the extension"),
        pytest.param(leak_log([PYTHON], [PROBE, PYTHON], kind="Indirect"), True, "in probe_call",
                     id="the probe's"),
        pytest.param(leak_log(["    #{n} 0x7f7155bf0f79 in engine_new src/lib/engine_type.cpp:44"]),
                     True, "in engine_new", id="frames that name no module"),
        pytest.param("==4711==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020\n"
                     + EXTENSION.format(n=0) + "\n", True, "heap-buffer-overflow",
                     id="an ASan error"),
        pytest.param("src/scanner/walk.cpp:88:12: runtime error: signed integer overflow\n", True,
                     "runtime error", id="a UBSan error"),
    ],
)
def test_judged_by_where_the_leak_was_allocated(judge, tmp_path, capsys, log, fails, shown):
    (tmp_path / "log.1").write_text(log)
    assert judge.main(["check_leak_logs.py", str(tmp_path)]) == int(fails)
    err = capsys.readouterr().err
    assert shown in err
    assert fails or "not counted" in err


def test_every_process_log_is_read(judge, tmp_path, capsys):
    (tmp_path / "log.1").write_text(leak_log([PYTHON]))
    (tmp_path / "log.2").write_text(leak_log([EXTENSION, PYTHON]))
    assert judge.main(["check_leak_logs.py", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert "log.2" in err and "engine_new" in err and "1 leak(s), 24 bytes" in err


def test_no_logs_pass(judge, tmp_path):
    assert judge.main(["check_leak_logs.py", str(tmp_path)]) == 0
