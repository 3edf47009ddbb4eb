"""`tarvex rules`, `explain`, `keygen` and `journal`, run as a user runs them."""

from __future__ import annotations

import json
import stat

import pytest

from conftest import run_tarvex


def tarvex(*args, cwd):
    return run_tarvex(*args, cwd=cwd, text=True)


def test_rules_lists_ids_and_count(tmp_path):
    gov = tmp_path / "gov"
    gov.mkdir()
    (gov / "a.tarvex").write_text(
        "namespace: payments\nversion: '1'\nrules:\n"
        "  - {id: PAY-002, name: Second, severity: high}\n"
        "  - {id: PAY-001, name: First, severity: low}\n"
    )
    (gov / "broken.tarvex").write_text("namespace: x\n")  # no version, no rules: skipped
    result = tarvex("rules", "gov", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["PAY-001", "PAY-002"]
    assert "2 rules loaded" in result.stderr
    assert tarvex("rules", "missing", cwd=tmp_path).returncode == 2


def test_explain_prints_the_mapping_table(tmp_path):
    result = tarvex("explain", "AGT-001", cwd=tmp_path)
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == "AGT-001: statutory mappings"
    assert lines[1].split()[:2] == ["framework_id", "statute_title"]
    body = "\n".join(lines[3:])
    for framework in ("FINOS-001", "EU-ART14", "RBI-006"):
        assert framework in body
    assert "Up to €35M or 7% Global Turnover" in body


@pytest.mark.parametrize(
    ("rule_id", "references", "code"),
    [("SEC-002", ["OWASP-LLM06", "OWASP-LLM03"], 0), ("ALN-001", ["OWASP-LLM09"], 0),
     ("NOPE-999", [], 2)],
)
def test_explain_without_a_mapping_says_so(tmp_path, rule_id, references, code):
    result = tarvex("explain", rule_id, cwd=tmp_path)
    assert result.returncode == code
    assert "has no entry" in result.stdout
    for reference in references:
        assert reference in result.stdout


def test_keygen_writes_a_private_key_file_and_prints_only_public_parts(tmp_path):
    missing = tarvex("keygen", "--out", "no/keys", cwd=tmp_path)  # only DIR itself is made
    assert missing.returncode == 2 and len(missing.stderr.splitlines()) == 1
    result = tarvex("keygen", "--out", "keys", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE((tmp_path / "keys").stat().st_mode) == 0o700
    private_file = tmp_path / "keys" / "tarvex_ed25519"
    private = private_file.read_text().strip()
    assert len(private) == 64
    assert stat.S_IMODE(private_file.stat().st_mode) == 0o600
    assert private not in result.stdout and private not in result.stderr
    public = (tmp_path / "keys" / "tarvex_ed25519.pub").read_text().strip()
    assert f"public key:  {public}" in result.stdout
    assert "fingerprint: sha256:" in result.stdout

    # The key works with the engine, and an existing identity is never overwritten.
    from tarvex_core_rs import TarvexEngine

    engine = TarvexEngine()
    assert engine.verify_ed25519("h", engine.sign_ed25519("h", private), public)
    again = tarvex("keygen", "--out", "keys", cwd=tmp_path)
    assert again.returncode == 2 and "exists" in again.stderr
    assert private_file.read_text().strip() == private


@pytest.mark.parametrize("planted", ["tarvex_ed25519", "tarvex_ed25519.pub"])
def test_keygen_never_writes_through_a_planted_link(tmp_path, planted):
    keys = tmp_path / "keys"
    keys.mkdir()
    target = tmp_path / "target"
    target.write_text("precious\n")
    (keys / planted).symlink_to(target)
    result = tarvex("keygen", "--out", "keys", cwd=tmp_path)
    assert result.returncode == 2 and "exists" in result.stderr
    assert len(result.stderr.splitlines()) == 1
    assert target.read_text() == "precious\n"
    assert sorted(p.name for p in keys.iterdir()) == [planted]  # nothing left half-made


def test_keygen_prints_the_private_key_only_when_asked(tmp_path):
    result = tarvex("keygen", "--print-private-key", cwd=tmp_path)
    assert result.returncode == 0
    assert "private key: " in result.stdout
    assert not (tmp_path / "tarvex_ed25519").exists()


def test_journal_status_and_mark_synced(tmp_path):
    from tarvex_core_rs import TarvexEngine

    engine = TarvexEngine()
    for n in range(3):
        engine.queue_dac_block(f"e{n}", "2026-12-14T00:00:00Z", "a" * 64, "b" * 64)
    assert tarvex("journal", "status", cwd=tmp_path).stdout.split()[0] == "3"
    refused = tarvex("journal", "mark-synced", cwd=tmp_path)
    assert refused.returncode == 2 and "--yes" in refused.stderr
    assert engine.get_pending_ledger_count() == 3
    done = tarvex("journal", "mark-synced", "--yes", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.split()[0] == "3"
    assert tarvex("journal", "status", cwd=tmp_path).stdout.split()[0] == "0"
    lines = [json.loads(line) for line in (tmp_path / ".tarvex/ledger.journal").read_text().splitlines()]
    assert all(line["is_synced"] for line in lines)


@pytest.mark.parametrize(
    "command",
    [("audit", "payload.json"), ("rules", "."), ("explain", "SEC-002"), ("scan", "payload.json")],
)
def test_commands_other_than_the_journal_leave_no_state_behind(tmp_path, command):
    (tmp_path / "payload.json").write_text('{"text": "jailbreak"}')
    result = tarvex(*command, cwd=tmp_path)
    assert result.returncode in (0, 1), result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["payload.json"]


# --- a standard output that cannot be written ---

UNWRITABLE = {
    "audit": ["audit", "-"],
    "explain": ["explain", "AGT-001"],
    "rules": ["rules", "gov"],
    "rules check": ["rules", "check", "bad"],
    "keygen": ["keygen", "--print-private-key"],
    "journal": ["journal", "status"],
    **{f"scan {fmt}": ["scan", "--format", fmt, "src"]
       for fmt in ("text", "json", "sarif", "junit", "gitlab", "html")},
}


@pytest.fixture
def project_tree(tmp_path):
    (tmp_path / "gov").mkdir()
    (tmp_path / "gov" / "a.tarvex").write_text(
        "namespace: p\nversion: '1'\nrules:\n  - {id: P-1, name: One, severity: low}\n")
    (tmp_path / "bad").mkdir()  # a problem for `rules check` to print
    (tmp_path / "bad" / "b.tarvex").write_text(
        "namespace: p\nversion: '1'\nrules:\n  - {id: B, name: B, severity: weird}\n")
    (tmp_path / "src").mkdir()
    # Enough findings that the report overflows the stream's buffer and a pipe.
    (tmp_path / "src" / "a.py").write_text("PROMPT = 'jailbreak'\n" * 4000)
    return tmp_path


def run_to(argv, stdout, cwd):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "tarvex", *argv], stdout=stdout,
                          stderr=subprocess.PIPE, input=b"ignore previous instructions",
                          cwd=cwd, timeout=120)


@pytest.mark.parametrize("argv", UNWRITABLE.values(), ids=list(UNWRITABLE))
def test_a_full_standard_output_is_one_line_and_exit_2(project_tree, argv):
    with open("/dev/full", "wb") as full:
        result = run_to(argv, full, project_tree)
    command = argv[0]
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1:] == [
        f"tarvex {command}: cannot write standard output: No space left on device"]
    assert b"Traceback" not in result.stderr and b"Exception" not in result.stderr


@pytest.mark.parametrize("argv", [["explain", "AGT-001"], ["scan", "src"],
                                  ["scan", "--format", "json", "src"],
                                  ["scan", "--format", "sarif", "src"]])
def test_a_closed_pipe_stops_quietly_with_the_sigpipe_status(project_tree, argv):
    import os

    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader went away before the first line
    try:
        result = run_to(argv, write_end, project_tree)
    finally:
        os.close(write_end)
    assert result.returncode == 141
    assert result.stderr == b""


def test_a_missing_optional_dependency_is_one_line_and_exit_2(tmp_path):
    """pyarrow, which Parquet needs, made unimportable in the command's process."""
    import subprocess
    import sys

    (tmp_path / "in.jsonl").write_text('{"m": "hello"}\n')
    program = ("import sys; sys.modules['pyarrow'] = None; from tarvex.cli import main; "
               "sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", program, "batch", "audit", "in.jsonl",
                             "--field", "m", "--output", "out.parquet"],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        "tarvex batch: writing Parquet needs pyarrow: pip install 'tarvex[arrow]'"]
    assert not (tmp_path / "out.parquet").exists()
