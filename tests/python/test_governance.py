"""Governance tables: statutory mappings, the healing payload and the mitigation
file, and load_rules_from_dir over real directory trees."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
import yaml

from tarvex_core_rs import TarvexEngine


def write(path, text, mode="w"):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


def rule_file(*ids, namespace="ns"):
    rules = "".join(f"  - {{id: {i}, name: n, severity: high}}\n" for i in ids)
    return f"namespace: {namespace}\nversion: 1\nrules:\n{rules}"


def loaded(engine, directory):
    result = engine.load_rules_from_dir(str(directory))
    assert list(result) == ["total_rules_loaded", "rule_ids"]
    assert result["total_rules_loaded"] == len(result["rule_ids"])
    return sorted(result["rule_ids"])


# --- statutory mappings ---

STATUTES = {
    "AGT-001": [
        ("FINOS-001", "FINOS AI Governance Framework", "Ri-024 Agent Privilege Boundaries",
         "Global Financial", "High"),
        ("EU-ART14", "EU Artificial Intelligence Act (2024/1689)", "Article 14 - Human Oversight",
         "European Union", "Up to \u20ac35M or 7% Global Turnover"),
        ("RBI-006", "RBI FREE-AI Framework (2025)", "Recommendation 6 - Board-Approved AI Policy",
         "India (RBI)", "Supervisory Escalation & CIMS Halt"),
    ],
    "AGT-002": [
        ("OWASP-LLM01", "OWASP Top 10 for LLM Applications (2025)",
         "LLM01 - Prompt & Tool Injection", "Global Cyber", "High"),
        ("EU-ART9", "EU Artificial Intelligence Act (2024/1689)",
         "Article 9 - Risk Management System", "European Union",
         "Up to \u20ac15M or 3% Global Turnover"),
    ],
    "SEC-001": [
        ("NIST-MAN", "NIST AI Risk Management Framework 1.0",
         "Manage 1.1 - Safety & Adversarial Controls", "United States",
         "NIST Compliance Verification Failure"),
        ("RBI-018", "RBI FREE-AI Framework (2025)",
         "Recommendation 18 - Cybersecurity Augmentation", "India (RBI)",
         "Mandatory Incident Reporting within 6h"),
    ],
    "RBI-014": [
        ("CFPB-REGB", "CFPB Regulation B + 2024 Guidance",
         "12 CFR \u00a7 1002.9 - Adverse Action Notices", "United States",
         "Civil Money Penalties & Enforcement Orders"),
        ("RBI-007", "RBI FREE-AI Framework (2025)", "Recommendation 7 - CIMS Audit Trail Egress",
         "India (RBI)", "Non-Compliance Penalty & Audit Block"),
    ],
}
MAPPING_KEYS = ["rule_id", "framework_id", "statute_title", "primary_article", "jurisdiction",
                "penalty_level"]


@pytest.mark.parametrize("rule_id", sorted(STATUTES))
def test_statutory_mappings_are_the_built_in_records(engine, rule_id):
    result = engine.get_statutory_mappings(rule_id)
    expected = [dict(zip(MAPPING_KEYS, (rule_id, *row))) for row in STATUTES[rule_id]]
    assert result == expected
    for record in result:
        assert list(record) == MAPPING_KEYS
        assert all(type(value) is str for value in record.values())


def test_statutory_texts_are_utf8():
    eu = STATUTES["AGT-001"][1][4]
    assert len(eu) == 32 and len(eu.encode()) == 34


@pytest.mark.parametrize("rule_id", ["agt-001", "AGT-001 ", " AGT-001", "", "RBI-007",
                                     "SEC-002", "EU-ART14", "AGT-001\0"])
def test_statutory_mappings_match_exact_bytes(engine, rule_id):
    assert engine.get_statutory_mappings(rule_id) == []


def test_statutory_mappings_are_fresh_objects(engine):
    first = engine.get_statutory_mappings(rule_id="SEC-001")
    first[0]["framework_id"] = "changed"
    first.append(None)
    second = engine.get_statutory_mappings("SEC-001")
    assert [m["framework_id"] for m in second] == ["NIST-MAN", "RBI-018"]
    assert second is not first and second[0] is not first[0]


def test_statutory_mappings_argument_errors(engine):
    with pytest.raises(TypeError, match=r"^argument 'rule_id': 'int' object cannot be "
                                        r"converted to 'PyString'$"):
        engine.get_statutory_mappings(7)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'rule_id'"):
        engine.get_statutory_mappings()


# --- healing payload and the mitigation file ---

MITIGATION = "tarvex/governance/mitigation.tarvex"
FALLBACK = "Sanitize and enforce structural boundaries for rule {}."
PAYLOAD_KEYS = ["status", "violation_id", "rule_name", "severity", "reroute_directive",
                "statutory_reference"]


def engine_with(tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    if text is not None:
        write(tmp_path / MITIGATION, text)
    return TarvexEngine()


def heal(engine, rule_id, default_name="default name"):
    return engine.generate_healing_payload(rule_id, default_name, "HIGH", "EU-ART14")


def test_healing_payload_without_mitigation_file(engine):
    result = engine.generate_healing_payload("AGT-001", "Agent guard", "CRITICAL", "EU AI Act")
    assert list(result) == PAYLOAD_KEYS
    assert result == {
        "status": "BLOCKED_BY_TARVEX",
        "violation_id": "AGT-001",
        "rule_name": "Agent guard",
        "severity": "CRITICAL",
        "reroute_directive": FALLBACK.format("AGT-001"),
        "statutory_reference": "EU AI Act",
    }


def test_healing_payload_copies_caller_texts(engine):
    result = engine.generate_healing_payload(rule_id="", default_name="", severity="a\nb",
                                             statute_ref="")
    assert result["violation_id"] == "" and result["rule_name"] == ""
    assert result["reroute_directive"] == "Sanitize and enforce structural boundaries for rule ."
    assert result["severity"] == "a\nb" and result["statutory_reference"] == ""


def test_healing_payload_arguments_convert_in_order(engine):
    with pytest.raises(TypeError, match=r"^argument 'default_name': 'int'"):
        engine.generate_healing_payload("A", 1, 2, 3)
    with pytest.raises(TypeError, match=r"^argument 'statute_ref': 'bytes'"):
        engine.generate_healing_payload("A", "b", "c", b"d")
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: "
                                        r"'severity' and 'statute_ref'"):
        engine.generate_healing_payload("A", "b")


GOOD_MITIGATION = """\
    version: "2"
    owner: ops                        # not a listed key
    mitigations:
      AGT-001:
        name: Agent privilege guard
        remediation: |
          Route the call through human review.
          Log the attempt.
        ticket: GOV-12                # not a listed key
      SEC-001:
        name: "  Injection guard  "
        remediation: "\\u00a0\\t  strip the payload \\u3000"
      BLANK:
        name: Blank
        remediation: "   "
      AGT-001:
        name: Agent privilege guard (v2)
        remediation: >
          Route the call through
          human review.
"""


@pytest.mark.parametrize("rule_id, name, directive", [
    # A repeated rule ID: the later entry wins; a folded block loses its final
    # line break only.
    ("AGT-001", "Agent privilege guard (v2)", "Route the call through human review."),
    # The name keeps its blanks; the directive loses Unicode white space.
    ("SEC-001", "  Injection guard  ", "strip the payload"),
    # Only white space: found, so no fallback, and empty.
    ("BLANK", "Blank", ""),
    ("agt-001", "default name", FALLBACK.format("agt-001")),
    ("RBI-014", "default name", FALLBACK.format("RBI-014")),
])
def test_healing_payload_from_mitigation_file(tmp_path, monkeypatch, rule_id, name, directive):
    engine = engine_with(tmp_path, monkeypatch, GOOD_MITIGATION)
    result = heal(engine, rule_id)
    assert (result["rule_name"], result["reroute_directive"]) == (name, directive)
    assert result["status"] == "BLOCKED_BY_TARVEX" and result["violation_id"] == rule_id


def test_literal_block_keeps_inner_line_breaks(tmp_path, monkeypatch):
    engine = engine_with(tmp_path, monkeypatch, """\
        version: 1
        mitigations:
          R: {name: r, remediation: "line one\\nline two\\n"}
    """)
    assert heal(engine, "R")["reroute_directive"] == "line one\nline two"


@pytest.mark.parametrize("text", [
    # One entry lacking "remediation" empties the whole table.
    """\
        version: 1
        mitigations:
          AGT-001: {name: a, remediation: r}
          SEC-001: {name: b}
    """,
    "mitigations:\n  AGT-001: {name: a, remediation: r}\n",   # no "version"
    "version: 1\nmitigations:\n  AGT-001: {name: a, remediation: r, name: b}\n",
    "version: 1\nmitigations:\n  AGT-001:\n",
    "version: 1\nmitigations:\n  - AGT-001\n",
    "version: 1\nmitigations:\n  AGT-001: {name: a, remediation: r}\n---\nversion: 2\n",
    "version: 1\nmitigations:\n  AGT-001: {name: a, remediation: [r]}\n",
    "version: 1\nmitigations: {AGT-001: {name: a, remediation: r}\n",   # truncated
    "\ufeffversion: 1\nmitigations:\n  AGT-001: {name: a, remediation: r}\n".encode("utf-16"),
    b"version: 1\nmitigations:\n  AGT-001: {name: \xff, remediation: r}\n",
    b"\x00\x01\x02binary\xfe",
    "",
])
def test_invalid_mitigation_file_gives_empty_table(tmp_path, monkeypatch, text):
    engine = engine_with(tmp_path, monkeypatch, text)
    result = heal(engine, "AGT-001")
    assert result["rule_name"] == "default name"
    assert result["reroute_directive"] == FALLBACK.format("AGT-001")


def test_mitigation_file_is_read_once_at_construction(tmp_path, monkeypatch):
    engine = engine_with(tmp_path, monkeypatch,
                         "version: 1\nmitigations:\n  A: {name: first, remediation: one}\n")
    write(tmp_path / MITIGATION, "version: 1\nmitigations:\n  A: {name: second, remediation: two}\n")
    assert heal(engine, "A")["rule_name"] == "first"
    assert heal(TarvexEngine(), "A")["rule_name"] == "second"
    # Another current directory later does not matter either.
    monkeypatch.chdir(tmp_path.parent)
    assert heal(engine, "A")["rule_name"] == "first"


def make_special(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device link":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "link cycle":
        os.symlink(path.name, path)


@pytest.mark.parametrize("kind", ["fifo", "device link", "directory", "link cycle"])
def test_mitigation_path_that_is_not_a_regular_file(tmp_path, monkeypatch, kind):
    make_special(tmp_path / MITIGATION, kind)
    engine = engine_with(tmp_path, monkeypatch, None)   # must not block or read forever
    assert heal(engine, "A")["reroute_directive"] == FALLBACK.format("A")


def test_mitigation_file_through_a_link_is_read(tmp_path, monkeypatch):
    write(tmp_path / "real.yaml", "version: 1\nmitigations:\n  A: {name: linked, remediation: r}\n")
    (tmp_path / MITIGATION).parent.mkdir(parents=True)
    os.symlink(tmp_path / "real.yaml", tmp_path / MITIGATION)
    assert heal(engine_with(tmp_path, monkeypatch, None), "A")["rule_name"] == "linked"


def test_ten_thousand_entry_mitigation_file(tmp_path, monkeypatch):
    lines = ["version: 1", "mitigations:"]
    lines += [f"  R-{i}: {{name: rule {i}, remediation: ' do {i} '}}" for i in range(10_000)]
    engine = engine_with(tmp_path, monkeypatch, "\n".join(lines) + "\n")
    assert heal(engine, "R-0")["reroute_directive"] == "do 0"
    assert heal(engine, "R-9999")["rule_name"] == "rule 9999"


# --- rule files: the format end to end ---
# The format's rules have a row each in the C++ tests; these rows check that
# the loader applies them, and PyYAML's C loader (which shares libyaml's
# parser) confirms that every document we accept is well formed YAML.

FORMAT_ROWS = [
    (rule_file("A-1", "A-2"), ["A-1", "A-2"]),
    ("namespace: a\nversion: b\nrules:\n", []),
    ("namespace: a\nversion: b\nrules:\n  - {id: 0042, name: n, severity: s}\n", ["0042"]),
    ("namespace: a\nversion: b\nrules:\n  - {id: true, name: n, severity: s}\n", ["true"]),
    ("namespace: a\nversion: b\nrules:\n  - {id: '', name: n, severity: s}\n", [""]),
    ("namespace: a\nversion: b\nrules:\n  - {id: A, name: n, severity: s}\n"
     "  - {id: A, name: m, severity: t}\n", ["A"]),
    ("namespace: a\nversion: b\nrules:\n  - {id: A, name: n}\n", []),
    ("namespace: a\nversion: b\nrules:\n  - {id: A, name: n, severity: s, primitives: [x]}\n", []),
    ("namespace: a\nversion: b\nrules:\n  - {id: A, name: n, severity: s, "
     "primitives: {action: read}, x: {y: [z]}}\nz: 1\n", ["A"]),
    ("d: &r {id: A, name: n, severity: s}\nnamespace: a\nversion: b\nrules: [*r]\n", ["A"]),
    ("namespace: a\nnamespace: a\nversion: b\nrules: []\n", []),
    (rule_file("A") + "---\n" + rule_file("B"), []),
]


@pytest.mark.parametrize("text, ids", FORMAT_ROWS)
def test_rule_file_format(engine, tmp_path, text, ids):
    write(tmp_path / "gov" / "rules.tarvex", text)
    assert loaded(engine, tmp_path / "gov") == ids
    if ids:
        yaml.load(text, Loader=yaml.CLoader)


# --- rule files: the walk ---

def test_no_rules_for_empty_absent_or_plain_file(engine, tmp_path):
    (tmp_path / "empty").mkdir()
    write(tmp_path / "plain.tarvex", rule_file("A"))
    for target in ["empty", "absent", "plain.tarvex", ""]:
        assert loaded(engine, tmp_path / target if target else "") == []


@pytest.mark.parametrize("gov_dir", [pathlib.Path("."), b".", None, 3])
def test_gov_dir_must_be_str(engine, gov_dir):
    with pytest.raises(TypeError, match=r"^argument 'gov_dir': '\w+' object cannot be "
                                        r"converted to 'PyString'$"):
        engine.load_rules_from_dir(gov_dir)


def test_nested_hidden_and_relative_directories(engine, tmp_path):
    gov = tmp_path / "gov"
    write(gov / "top.tarvex", rule_file("TOP"))
    write(gov / "a" / "b" / "c" / "deep.tarvex", rule_file("DEEP"))
    write(gov / ".hidden" / "h.tarvex", rule_file("HIDDEN"))
    write(gov / "dir.tarvex" / "inner.tarvex", rule_file("IN-DIR"))
    assert loaded(engine, gov) == ["DEEP", "HIDDEN", "IN-DIR", "TOP"]
    assert loaded(engine, "gov") == loaded(engine, "gov/") == loaded(engine, gov)


@pytest.mark.parametrize("name, loads", [
    ("rules.tarvex", True),
    ("two.dots.tarvex", True),
    ("..tarvex", True),
    (".tarvex", False),
    ("rules.TARVEX", False),
    ("rules.Tarvex", False),
    ("rules.yaml", False),
    ("rules.yml", False),
    ("rules.tarvex.bak", False),
    ("tarvex", False),
])
def test_rule_file_extension(engine, tmp_path, name, loads):
    write(tmp_path / "gov" / name, rule_file("A"))
    assert loaded(engine, tmp_path / "gov") == (["A"] if loads else [])


def test_invalid_file_does_not_affect_siblings(engine, tmp_path):
    gov = tmp_path / "gov"
    write(gov / "good.tarvex", rule_file("G-1", "G-2"))
    write(gov / "bad.tarvex", rule_file("B-1") + "  - {id: B-2, name: n}\n")
    write(gov / "same.tarvex", rule_file("G-1"))
    assert loaded(engine, gov) == ["G-1", "G-2"]
    assert loaded(engine, gov) == ["G-1", "G-2"]    # a second call reads the same


def test_nul_in_directory_text_names_nothing(engine, tmp_path):
    write(tmp_path / "gov" / "a.tarvex", rule_file("A"))
    assert loaded(engine, str(tmp_path / "gov")) == ["A"]
    assert loaded(engine, str(tmp_path / "gov") + "\0") == []
    assert loaded(engine, str(tmp_path) + "\0/gov") == []


def test_link_cycles_end_and_each_directory_is_read_once(engine, tmp_path):
    gov = tmp_path / "gov"
    write(gov / "a" / "a.tarvex", rule_file("A"))
    write(tmp_path / "outside" / "o.tarvex", rule_file("OUT"))
    os.symlink(gov, gov / "a" / "back-to-top")
    os.symlink(gov / "a", gov / "a" / "self")
    os.symlink(tmp_path / "outside", gov / "linked")
    os.symlink(tmp_path / "outside", gov / "linked-again")
    os.symlink(tmp_path / "nowhere", gov / "broken.tarvex")
    os.symlink(gov / "loop.tarvex", gov / "loop.tarvex")
    assert loaded(engine, gov) == ["A", "OUT"]


def test_link_to_rule_file_is_read(engine, tmp_path):
    write(tmp_path / "elsewhere.yaml", rule_file("LINKED"))
    (tmp_path / "gov").mkdir()
    os.symlink(tmp_path / "elsewhere.yaml", tmp_path / "gov" / "linked.tarvex")
    assert loaded(engine, tmp_path / "gov") == ["LINKED"]


@pytest.mark.parametrize("kind", ["fifo", "device link", "link cycle"])
def test_special_files_named_like_rule_files(engine, tmp_path, kind):
    gov = tmp_path / "gov"
    write(gov / "good.tarvex", rule_file("GOOD"))
    make_special(gov / "x.tarvex", kind)
    assert loaded(engine, gov) == ["GOOD"]    # no hang, no endless read


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_unreadable_entries_are_skipped(engine, tmp_path):
    gov = tmp_path / "gov"
    write(gov / "good.tarvex", rule_file("GOOD"))
    write(gov / "secret.tarvex", rule_file("SECRET")).chmod(0)
    write(gov / "locked" / "l.tarvex", rule_file("LOCKED"))
    (gov / "locked").chmod(0)
    try:
        assert loaded(engine, gov) == ["GOOD"]
    finally:
        (gov / "locked").chmod(0o755)


def nested_bomb(levels):
    text = "bomb:\n  l0: &l0 [lol]\n"
    for i in range(1, levels + 1):
        text += f"  l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n"
    return text


def test_bad_input_files_are_skipped(engine, tmp_path):
    gov = tmp_path / "gov"
    good = rule_file("GOOD")
    write(gov / "good.tarvex", good)
    write(gov / "utf16.tarvex", rule_file("UTF16").encode("utf-16"))
    write(gov / "utf16be.tarvex", rule_file("UTF16BE").encode("utf-16-be"))
    write(gov / "binary.tarvex", bytes(range(256)) * 4)
    write(gov / "truncated.tarvex", good[: good.index("severity")])
    write(gov / "malformed.tarvex", "namespace: a\nversion: b\nrules: [\n  - }{\n")
    write(gov / "del.tarvex", rule_file("DEL") + "x: \x7f\n")
    write(gov / "bomb.tarvex", rule_file("BOMB") + nested_bomb(9))
    write(gov / "deep-flow.tarvex", rule_file("FLOW") + "x: " + "[" * 100_000 + "]" * 100_000 + "\n")
    write(gov / "deep-block.tarvex", rule_file("BLOCK") + "x:\n  " + "- " * 100_000 + "y\n")
    write(gov / "open-flow.tarvex", rule_file("OPEN") + "x: " + "{a: " * 100_000)
    assert loaded(engine, gov) == ["GOOD"]


def test_huge_files(engine, tmp_path):
    gov = tmp_path / "gov"
    gov.mkdir()
    chunk = b"x" * (1024 * 1024)
    # 100 MB of a valid file: its rule loads.
    with open(gov / "huge.tarvex", "wb") as out:
        out.write(rule_file("HUGE").encode() + b"padding: '")
        for _ in range(100):
            out.write(chunk)
        out.write(b"'\n")
    # The same size, but no longer UTF-8 at its very end.
    with open(gov / "huge-bad.tarvex", "wb") as out:
        out.write(rule_file("HUGE-BAD").encode() + b"# ")
        for _ in range(100):
            out.write(chunk)
        out.write(b"\xff\n")
    try:
        assert loaded(engine, gov) == ["HUGE"]
    finally:    # do not leave 200 MB behind in the kept temporary directories
        for name in ("huge.tarvex", "huge-bad.tarvex"):
            (gov / name).unlink()


def test_tree_deeper_than_the_descriptor_and_path_limits(tmp_path):
    # 2,100 levels of "d": deeper than a limit of 64 descriptors, and paths
    # longer than PATH_MAX (4,096 bytes). Files at every hundredth level sit
    # beside the next "d", so the walk comes back to closed directories.
    depth = 2100
    gov = tmp_path / "gov"
    gov.mkdir()
    write(gov / "top.tarvex", rule_file("TOP"))
    expected = ["TOP"]
    fds = [os.open(gov, os.O_RDONLY)]
    try:
        for level in range(1, depth + 1):
            os.mkdir("d", dir_fd=fds[-1])
            fds.append(os.open("d", os.O_RDONLY, dir_fd=fds[-1]))
            if level % 100 == 0:
                for j in range(4):
                    fd = os.open(f"l{level}-{j}.tarvex", os.O_WRONLY | os.O_CREAT, 0o644,
                                 dir_fd=fds[-2])
                    os.write(fd, rule_file(f"L{level}-{j}").encode())
                    os.close(fd)
                    expected.append(f"L{level}-{j}")
        assert len(str(gov)) + 2 * depth > 4096
        script = textwrap.dedent(f"""
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            from tarvex_core_rs import TarvexEngine
            result = TarvexEngine().load_rules_from_dir({str(gov)!r})
            print(" ".join(sorted(result["rule_ids"])))
        """)
        out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                             text=True, check=True)
        assert out.stdout.split() == sorted(expected)
    finally:
        # Remove the chain from the bottom up, by names relative to open
        # directories (the paths are too long, the tree too deep to recurse).
        for level in range(len(fds) - 1, 0, -1):
            for name in os.listdir(fds[level]):
                os.unlink(name, dir_fd=fds[level])
            os.close(fds[level])
            os.rmdir("d", dir_fd=fds[level - 1])
        os.close(fds[0])


# --- the methods as the interpreter sees them ---

REGISTRATION_ORDER = [
    "scan_directory_detailed", "generate_keypair", "sign_ed25519", "verify_ed25519",
    "generate_healing_payload", "load_rules_from_dir", "audit_payload", "audit_payload_async",
    "queue_dac_block", "get_pending_ledger_count", "flush_offline_queue", "scan_directory",
    "sign_chain_hash", "verify_chain_hash", "get_statutory_mappings", "version",
]


@pytest.mark.parametrize("name, doc", [
    ("generate_healing_payload",
     "generate_healing_payload($self, rule_id, default_name, severity, statute_ref)\n--\n\n"
     "Generate dynamic domain-agnostic self-healing payload for a rule violation"),
    ("load_rules_from_dir",
     "load_rules_from_dir($self, gov_dir)\n--\n\n"
     "Dynamically load and parse all .tarvex rules from governance directory"),
    ("get_statutory_mappings",
     "get_statutory_mappings($self, rule_id)\n--\n\n"
     "Look up statutory legal mappings for a given rule ID"),
])
def test_method_documentation(name, doc):
    method = getattr(TarvexEngine, name)
    signature, _, text = doc.partition("\n--\n\n")
    assert method.__doc__ == text
    assert method.__text_signature__ == signature[len(name):]


def test_methods_registered_in_their_place():
    registered = [name for name in vars(TarvexEngine) if name in REGISTRATION_ORDER]
    assert registered == [name for name in REGISTRATION_ORDER if name in registered]
    assert {"generate_healing_payload", "load_rules_from_dir",
            "get_statutory_mappings"} <= set(registered)
