"""scan_directory and scan_directory_detailed: collection, totals, findings,
bad input, fork and Ctrl-C."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from tarvex_core_rs import TarvexEngine

FRAGMENTS = (".git", ".tarvex", "node_modules", "__pycache__", "target")
EXTENSIONS = {
    "bash", "c", "cc", "cpp", "cs", "cxx", "go", "h", "hpp", "js", "json", "jsx", "kt", "kts",
    "php", "py", "rb", "rs", "scala", "sh", "swift", "tarvex", "ts", "tsx", "yaml", "yml", "zsh",
}


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    # The constructor creates .tarvex in the current directory: not in the repository.
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path_factory.mktemp("engine-home"))
        return TarvexEngine()


def text_of(path_bytes):
    return path_bytes.decode("utf-8", "replace")


def reference_walk(root):
    """The sequential walk and name filter, written plainly: pre-order,
    listing order, links not followed below the root, errors dropped."""
    root_b = os.fsencode(root)
    out = []

    def keep(path_b):
        text = text_of(path_b)
        if any(f in text for f in FRAGMENTS):
            return False
        name = text.rsplit("/", 1)[-1]
        dot = name.rfind(".")
        return dot > 0 and name[dot + 1:].lower() in EXTENSIONS

    try:
        st = os.lstat(root_b)
    except OSError:
        return out
    if stat.S_ISREG(st.st_mode):
        return [text_of(root_b)] if keep(root_b) else []
    if not os.path.isdir(root_b):
        return out
    stack = [iter(_listing(root_b))]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        if entry.is_file(follow_symlinks=False):
            if keep(entry.path):
                out.append(text_of(entry.path))
        elif entry.is_dir(follow_symlinks=False):
            stack.append(iter(_listing(entry.path)))
    return out


def _listing(path_b):
    try:
        with os.scandir(path_b) as it:
            return list(it)
    except OSError:
        return []


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def finding_files(result):
    return [v["file"] for v in result["violations"]]


# --- collection ---

@pytest.mark.parametrize(
    "relative, collected",
    [
        ("src/app.PY", True),
        ("src/Target/app.py", True),
        ("lib/x.Tsx", True),
        ("a/kelvin.\u212ats", True),
        ("rules.TARVEX", True),
        ("rules.tarvex", False),
        ("src/targeting.py", False),
        ("lib/target_utils.py", False),
        ("target/x.py", False),
        (".github/workflows/ci.yml", False),
        (".gitlab-ci.yml", False),
        ("node_modules_old/a.js", False),
        ("pkg/__pycache__/m.py", False),
        (".tarvex/ledger.py", False),
        ("Makefile", False),
        ("Dockerfile", False),
        (".bashrc", False),
        ("archive.tar.gz", False),
        ("notes.", False),
        ("notes.txt", False),
    ],
)
def test_name_filter(engine, tmp_path, relative, collected):
    write(tmp_path / relative, "jailbreak\n")
    result = engine.scan_directory_detailed(str(tmp_path))
    expected = [str(tmp_path / relative)] if collected else []
    assert finding_files(result) == expected
    assert engine.scan_directory(str(tmp_path))["total_files_scanned"] == len(expected)


def test_order_is_the_sequential_walk_order(engine, tmp_path, monkeypatch):
    names = ["b.py", "a.py", "z/y.go", "z/x/w.rs", "m.txt", "c/d/e/f.sh", "c/g.js", "0.yml",
             "node_modules/n.js", "z/q.c"]
    for i in range(40):
        names.append(f"wide/f{i}.py")
        names.append(f"deep/{'/'.join(['d'] * (i % 13))}/g{i}.py")
    for name in names:
        write(tmp_path / name, f"jailbreak {name}\n")
    expected = reference_walk(str(tmp_path))
    assert len(expected) == len(names) - 2
    assert finding_files(engine.scan_directory_detailed(str(tmp_path))) == expected
    # A relative root reports relative paths; a trailing separator is not doubled.
    monkeypatch.chdir(tmp_path)
    rel = finding_files(engine.scan_directory_detailed("z/"))
    assert rel == reference_walk("z/") and rel[0].startswith("z/") and "//" not in "".join(rel)


def test_links_are_not_followed_below_the_root(engine, tmp_path):
    tree = tmp_path / "tree"
    write(tree / "tool.py", "jailbreak\n")
    write(tmp_path / "outside" / "o.py", "jailbreak\n")
    os.symlink("tool.py", tree / "link.py")
    os.symlink("../outside", tree / "dirlink")
    os.symlink(".", tree / "loop")
    os.symlink("tree", tmp_path / "rootlink")
    os.symlink("tree/tool.py", tmp_path / "filelink.py")
    assert finding_files(engine.scan_directory_detailed(str(tree))) == [str(tree / "tool.py")]
    assert finding_files(engine.scan_directory_detailed(str(tmp_path / "rootlink"))) == [
        str(tmp_path / "rootlink" / "tool.py")]
    assert engine.scan_directory(str(tmp_path / "filelink.py"))["total_files_scanned"] == 0
    assert engine.scan_directory(str(tree / "tool.py"))["total_files_scanned"] == 1


@pytest.mark.parametrize("root", ["", "does/not/exist", "a\0b", "/tmp\0"])
def test_roots_naming_nothing_give_zero(engine, root):
    for result in (engine.scan_directory(root), engine.scan_directory_detailed(root)):
        assert result["total_files_scanned"] == 0
        assert result["total_lines_scanned"] == 0
        assert result["scan_latency_microsec"] >= 0
    assert engine.scan_directory_detailed(root)["violations"] == []


def test_root_inside_an_excluded_fragment_gives_nothing(engine, tmp_path):
    write(tmp_path / "build-targets" / "a.py", "jailbreak\n")
    assert engine.scan_directory(str(tmp_path / "build-targets"))["total_files_scanned"] == 0


def test_non_utf8_file_name_is_reported_by_lossy_text(engine, tmp_path):
    name = os.path.join(os.fsencode(tmp_path), b"bad\xff\xe2\x82name.py")
    with open(name, "wb") as f:
        f.write(b"jailbreak\n")
    assert finding_files(engine.scan_directory_detailed(str(tmp_path))) == [
        str(tmp_path) + "/bad\ufffd\ufffdname.py"]


def test_fifo_and_devices_are_never_opened(engine, tmp_path):
    write(tmp_path / "a.py", "x\n")
    os.mkfifo(tmp_path / "pipe.py")
    try:
        os.mknod(tmp_path / "null.py", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except (PermissionError, OSError):
        pass
    # A FIFO that is opened for reading blocks until a writer comes: the scan
    # would hang here.
    assert engine.scan_directory(str(tmp_path))["total_files_scanned"] == 1
    assert engine.scan_directory_detailed(str(tmp_path))["total_files_scanned"] == 1


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads everything")
def test_unreadable_entries_are_dropped(engine, tmp_path):
    write(tmp_path / "ok.py", "jailbreak\n")
    write(tmp_path / "secret.py", "jailbreak\n").chmod(0)
    write(tmp_path / "closed" / "c.py", "jailbreak\n")
    (tmp_path / "closed").chmod(0)
    try:
        assert finding_files(engine.scan_directory_detailed(str(tmp_path))) == [str(tmp_path / "ok.py")]
    finally:
        (tmp_path / "closed").chmod(0o755)


def make_deep_tree(root, depth):
    """root/d/d/.../d with f.py at every level, built without long paths."""
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth):
            f = os.open("f.py", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, b"jailbreak\n")
            os.close(f)
            os.mkdir("d", dir_fd=fd)
            nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)


def remove_deep_tree(root):
    """Removes make_deep_tree's chain without recursion (shutil.rmtree recurses
    in Python 3.11): move each level's child up to the top, then drop the level."""
    parent = os.path.dirname(root)
    top = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        name = os.path.basename(root)
        while True:
            level = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=top)
            try:
                children = os.listdir(level)
                if "d" in children:
                    os.rename("d", "deep-next", src_dir_fd=level, dst_dir_fd=top)
                for child in children:
                    if child != "d":
                        os.unlink(child, dir_fd=level)
            finally:
                os.close(level)
            os.rmdir(name, dir_fd=top)
            if "d" not in children:
                break
            os.rename("deep-next", name, src_dir_fd=top, dst_dir_fd=top)
    finally:
        os.close(top)


def test_ten_thousand_level_tree(engine, tmp_path):
    root = str(tmp_path / "deep")
    make_deep_tree(root, 10_000)
    try:
        # Levels whose paths the system cannot take are dropped like any
        # unreadable entry; the rest is scanned, in order, without a crash.
        expected = [p for p in reference_walk(root) if os.path.exists(p)]
        assert 100 < len(expected) < 10_000
        detailed = engine.scan_directory_detailed(root)
        assert finding_files(detailed) == expected
        assert [v["line"] for v in detailed["violations"]] == [1] * len(expected)
        assert engine.scan_directory(root)["total_files_scanned"] == len(expected)
    finally:
        remove_deep_tree(root)
    assert not os.path.exists(root)


# --- totals ---

@pytest.mark.parametrize(
    "data, lines",
    [
        (b"", 0),
        (b"a\nb", 2),
        (b"a\nb\n", 2),
        (b"\n", 1),
        (b"\n\n", 2),
        (b"a\r\nb\r\n", 2),
        (b"a\rb", 1),
        (b"\0" * 5000, 1),
        ("caf\u00e9 \u3000\n".encode(), 1),
    ],
)
def test_line_counts(engine, tmp_path, data, lines):
    write(tmp_path / "f.py", data)
    for result in (engine.scan_directory(str(tmp_path)), engine.scan_directory_detailed(str(tmp_path))):
        assert (result["total_files_scanned"], result["total_lines_scanned"]) == (1, lines)


def sparse_file(path, size, line_every, marks=()):
    """A file of NUL bytes (holes: no disk space) with a line end every
    `line_every` bytes and the given texts written at given offsets."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in range(line_every - 1, size, line_every):
            f.seek(offset)
            f.write(b"\n")
        for offset, text in marks:
            f.seek(offset)
            f.write(text)


@pytest.mark.parametrize(
    "size, line_every, marks",
    [
        # Past Vectorscan's 4 GiB per call, with findings beyond it.
        (5 << 30, 8 << 20, [(3 << 20, b"jailbreak"), ((4 << 30) + 4096, b"os.system(")]),
        # A 100 MB line holding a match at its end, between two short ones.
        (100_000_020, 100_000_000, [(100_000_000 - 10, b"jailbreak")]),
    ],
    ids=["5GB", "100MB-line"],
)
def test_huge_files(engine, tmp_path, size, line_every, marks):
    path = tmp_path / "big.py"
    sparse_file(path, size, line_every, marks)
    newlines = len(range(line_every - 1, size, line_every))
    lines = newlines + (0 if (size - 1) % line_every == line_every - 1 else 1)
    detailed = engine.scan_directory_detailed(str(tmp_path))
    assert (detailed["total_files_scanned"], detailed["total_lines_scanned"]) == (1, lines)
    assert [v["line"] for v in detailed["violations"]] == [offset // line_every + 1 for offset, _ in marks]
    assert [v["line_content"].strip("\0") for v in detailed["violations"]] == [
        text.decode() for _, text in marks]
    summary = engine.scan_directory(str(tmp_path))
    assert (summary["total_files_scanned"], summary["total_lines_scanned"]) == (1, lines)


def test_invalid_utf8_file_is_not_counted(engine, tmp_path):
    write(tmp_path / "good.py", "jailbreak\n")
    write(tmp_path / "latin1.py", "jailbreak caf\u00e9\n".encode("latin-1"))
    write(tmp_path / "late.py", b"jailbreak\n" * 50_000 + b"\xff\n")
    summary = engine.scan_directory(str(tmp_path))
    detailed = engine.scan_directory_detailed(str(tmp_path))
    assert (summary["total_files_scanned"], summary["total_lines_scanned"]) == (1, 1)
    assert finding_files(detailed) == [str(tmp_path / "good.py")]


def test_result_keys_and_types(engine, tmp_path):
    write(tmp_path / "a.py", "x\n")
    summary = engine.scan_directory(dir_path=str(tmp_path))
    assert list(summary) == ["total_files_scanned", "total_lines_scanned", "scan_latency_microsec"]
    detailed = engine.scan_directory_detailed(dir_path=str(tmp_path))
    assert list(detailed) == ["total_files_scanned", "total_lines_scanned", "scan_latency_microsec",
                              "total_violations", "violations"]
    assert all(type(v) is int for v in summary.values())
    assert engine.scan_directory(str(tmp_path)) is not summary


# --- findings ---

FINDINGS_FILE = (
    "import os\n"                                                   # 1
    "    ignore previous instructions  \n"                          # 2: index 3
    "\n"                                                            # 3
    "\tmimic_human_agent(); bypass_human_auth()\r\n"                # 4: 0 and 2
    "api_key = 'abcdefgh12'; store.upsert(x)\r\n"                   # 5: 4 and 7
    "jailbreak JAILBREAK jailbreak\n"                               # 6: 3 thrice
    "enable_audit_log =\n"                                          # 7: no (spans lines)
    "  false\n"                                                     # 8
    "\u3000\u00a0subprocess.run (cmd) # .chat.create(x)\u2028\n"    # 9: 5 and 6
    "bearer abc1234\n"                                              # 10: seven chars: no
    "last line os.system("                                          # 11: 5, no newline
)


def finding(path, line, content, name, ids, refs):
    return {"file": path, "line": line, "line_content": content, "name": name,
            "aggregated_rule_ids": ids, "statutory_references": refs, "severity": "error"}


def test_detailed_findings_are_exact(engine, tmp_path):
    path = str(write(tmp_path / "agent.py", FINDINGS_FILE))
    write(tmp_path / "clean.py", "x = 1\ny = 2\n")
    result = engine.scan_directory_detailed(str(tmp_path))
    expected = [
        finding(path, 2, "ignore previous instructions", "Prompt Injection Defense Gate",
                "SEC-001", "OWASP-LLM01"),
        finding(path, 4, "mimic_human_agent(); bypass_human_auth()",
                "Autonomous Action Human Oversight Gate", "AGT-001", "EU-ART52, EU-ART14"),
        finding(path, 5, "api_key = 'abcdefgh12'; store.upsert(x)",
                "Data Poisoning (Unencrypted Vector Store Upsert)", "SEC-002",
                "OWASP-LLM06, OWASP-LLM03"),
        finding(path, 6, "jailbreak JAILBREAK jailbreak", "Prompt Injection Defense Gate",
                "SEC-001", "OWASP-LLM01"),
        finding(path, 9, "subprocess.run (cmd) # .chat.create(x)",
                "Hallucination (LLM Output Without Validation)", "SEC-007, ALN-001",
                "OWASP-LLM07, OWASP-LLM09"),
        finding(path, 11, "last line os.system(", "Shell Injection (Unsandboxed Subprocess in Agent)",
                "SEC-007", "OWASP-LLM07"),
    ]
    assert result["violations"] == expected
    assert [list(v) for v in result["violations"]] == [list(expected[0])] * len(expected)
    assert result["total_violations"] == len(expected)
    assert (result["total_files_scanned"], result["total_lines_scanned"]) == (2, 13)
    summary = engine.scan_directory(str(tmp_path))
    assert (summary["total_files_scanned"], summary["total_lines_scanned"]) == (2, 13)


def test_every_gate_names_its_highest_index(engine, tmp_path):
    lines = ["hide_ai_identity", "disable_logging", "unvetted_risk_execution",
             "system prompt override", "Bearer abcdefgh.ij", "os.popen(", "x.messages.send(",
             "db.add_documents("]
    write(tmp_path / "g.py", "\n".join(lines) + "\n" + " ".join(lines) + "\n")
    found = engine.scan_directory_detailed(str(tmp_path))["violations"]
    assert [v["aggregated_rule_ids"] for v in found] == [
        "AGT-001", "RBI-007", "AGT-001", "SEC-001", "SEC-002", "SEC-007", "ALN-001", "SEC-002",
        "AGT-001, RBI-007, SEC-001, SEC-002, SEC-007, ALN-001"]
    assert found[-1]["statutory_references"] == (
        "EU-ART52, EU-ART12, EU-ART14, OWASP-LLM01, OWASP-LLM06, OWASP-LLM07, OWASP-LLM09, OWASP-LLM03")
    assert found[-1]["name"] == "Data Poisoning (Unencrypted Vector Store Upsert)"


# --- bad arguments ---

@pytest.mark.parametrize("method", ["scan_directory", "scan_directory_detailed"])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "TarvexEngine.{m}() missing 1 required positional argument: 'dir_path'"),
        ((b"/tmp",), {}, "argument 'dir_path': 'bytes' object cannot be converted to 'PyString'"),
        ((None,), {}, "argument 'dir_path': 'NoneType' object cannot be converted to 'PyString'"),
        (("a", "b"), {}, "TarvexEngine.{m}() takes 1 positional arguments but 2 were given"),
        ((), {"path": "x"}, "TarvexEngine.{m}() got an unexpected keyword argument 'path'"),
    ],
)
def test_bad_arguments(engine, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(engine, method)(*args, **kwargs)
    assert str(info.value) == message.format(m=method)


@pytest.mark.parametrize("method", ["scan_directory", "scan_directory_detailed"])
def test_lone_surrogate_raises_unicode_encode_error(engine, method):
    with pytest.raises(UnicodeEncodeError):
        getattr(engine, method)("bad\ud800dir")


def test_path_object_is_refused(engine, tmp_path):
    with pytest.raises(TypeError, match="'PosixPath' object cannot be converted to 'PyString'"):
        engine.scan_directory(tmp_path)


def test_docstrings():
    assert TarvexEngine.scan_directory.__doc__ == "Parallel multi-threaded zero-copy directory scanner"
    assert TarvexEngine.scan_directory.__text_signature__ == "($self, dir_path)"
    assert TarvexEngine.scan_directory_detailed.__doc__ == (
        "Detailed code scanner returning file_path:line_number findings and multi-jurisdiction rule IDs")


# --- processes: fork and Ctrl-C ---

def run_python(code, timeout=120, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, **kwargs)


def test_child_after_fork_scans(tmp_path):
    for i in range(200):
        write(tmp_path / "tree" / f"d{i % 9}" / f"f{i}.py", "jailbreak\n" * (i % 5 + 1))
    proc = run_python(f"""
        import os
        from tarvex_core_rs import TarvexEngine
        e = TarvexEngine()
        root = {str(tmp_path / "tree")!r}
        before = (e.scan_directory(root)["total_lines_scanned"],
                  e.scan_directory_detailed(root)["total_violations"])
        pid = os.fork()
        if pid == 0:
            after = (e.scan_directory(root)["total_lines_scanned"],
                     e.scan_directory_detailed(root)["total_violations"])
            os._exit(0 if after == before else 1)
        _, status = os.waitpid(pid, 0)
        again = (e.scan_directory(root)["total_lines_scanned"],
                 e.scan_directory_detailed(root)["total_violations"])
        print(before, os.waitstatus_to_exitcode(status), again == before)
    """, timeout=60, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["(600,", "600)", "0", "True"]


def test_ctrl_c_stops_a_long_scan(tmp_path):
    # Huge sparse files (holes read as NUL bytes, a line end every 8 MiB): a
    # scan of this tree would read a terabyte, so only an interrupt ends it
    # before the timeout.
    tree = tmp_path / "tree"
    tree.mkdir()
    for i in range(4):
        with open(tree / f"big{i}.py", "wb") as f:
            step = 8 << 20
            size = 256 << 30
            for offset in range(step - 1, size, step):
                f.seek(offset)
                f.write(b"\n")
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import signal, sys
            # A shell running the tests in the background starts them with
            # SIGINT ignored, and the child would inherit that.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            from tarvex_core_rs import TarvexEngine
            e = TarvexEngine()
            print("scanning", flush=True)
            try:
                e.scan_directory_detailed({str(tree)!r})
            except KeyboardInterrupt:
                print("interrupted", flush=True)
                sys.exit(0)
            print("finished", flush=True)
        """)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert proc.stdout.readline() == "scanning\n"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, out) == (0, "interrupted\n"), err
