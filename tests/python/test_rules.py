"""Custom rules (tarvex.rules): loading, checking, exact matching, the cache, the command."""

from __future__ import annotations

import errno
import json
import os
import random
import shutil
import stat
import subprocess
import warnings

import pytest

from conftest import run_tarvex
from tarvex import rules as tr
from tarvex.severity import Severity

regex = pytest.importorskip("regex")


@pytest.fixture(autouse=True)
def _private_cache(tmp_path, monkeypatch):
    """Each test gets its own cache directory, and the once-only warning afresh."""
    monkeypatch.setenv(tr.CACHE_ENV, str(tmp_path / "cache"))
    monkeypatch.setattr(tr, "_warned", set())


def rule_file(path, rules, namespace="n"):
    """Writes a rule file with `rules` given as (id, pattern, severity) triples."""
    lines = [f"namespace: {namespace}", "version: 1", "rules:"]
    for rule_id, pattern, severity in rules:
        lines += [f"  - id: {rule_id}", f"    name: Rule {rule_id}", f"    severity: {severity}",
                  f"    runtime_pattern: {json.dumps(pattern)}"]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def one_rule(tmp_path, pattern):
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", pattern, "high")])
    return tr.RuleSet(tmp_path / "gov")


# --- exactness: the prefilter never loses a match, PCRE2 decides ---

# (pattern, subject, matches). Unicode semantics: \w, \d, \b and (?i) by
# Unicode rules, simple case folding; \s is exactly White_Space.
NEAR_MISSES = [
    # case folding
    ("(?i)api_key", "API_KEY", True),
    ("(?i)api_key", "api_\u212aey", True),       # KELVIN SIGN folds to k
    ("(?i)secret", "\u017fecret", True),          # LONG S folds to s
    ("(?i)[a-z]{6}", "\u017fecret", True),
    ("(?i)stra\u00dfe", "STRASSE", False),        # no full (multi-character) folding
    ("(?i)\u00e9t\u00e9", "\u00c9T\u00c9", True),
    ("api_key", "API_KEY", False),
    # Unicode classes
    (r"^\w{3}$", "\u00e9\u00e9\u00e9", True),    # three code points, six bytes
    (r"^\w{4}$", "\u00e9\u00e9\u00e9", False),
    (r"^.{2}x$", "\U0001F600\u00e9x", True),
    (r"\d{3}", "\u0663\u0664\u0665", True),      # ARABIC-INDIC digits are \d
    (r"[^a]b", "\u00e9b", True),
    (r"\W", "\u00e9", False),
    # word boundaries by Unicode word characters
    (r"\bkey\b", "key-x", True),
    (r"\bkey\b", "key\u00e9", False),
    (r"\bkey\b", "\u00e9key", False),
    (r"\bkey\b", "\u3000key\u3000", True),
    # \s is White_Space, nothing more, nothing less
    (r"a\sb", "a\u3000b", True),
    (r"a\sb", "a\u180eb", False),   # MONGOLIAN VOWEL SEPARATOR: not White_Space
    (r"a\sb", "a\x1cb", False),     # FILE SEPARATOR: Python's isspace, not White_Space
    (r"a\Sb", "a\u180eb", True),
    (r"a[\s]b", "a\u2028b", True),
    (r"a[^\s]b", "a\u00a0b", False),
    (r"a[\S]b", "a\u180eb", True),
    # anchors and assertions (dropped by the prefilter, kept by PCRE2)
    (r"^token", "my token", False),
    (r"token$", "token\n", True),
    (r"(?<=://)[a-z]+:[a-z]+@", "https://user:pw@host", True),
    (r"(?<=://)[a-z]+:[a-z]+@", "https:/user:pw@host", False),
    (r"(?<!x)abc", "xabc", False),
    (r"(a)\1b", "aab", True),
    (r"(a)(?(1)b|c)d", "abd", True),   # conditional: confirmed without a prefilter
    # quoting, extended mode, classes
    (r"\Qa.b\E+", "a.bbb", True),
    (r"\Qa.b\E", "axb", False),
    ("(?x) a b  # comment [\n c", "abc", True),
    # a literal run chosen out of its classes still folds; anchors stay anchors
    ("(?i)[\\d_]*tok_\\w+", "9TO\u212a_\u00e9", True),
    ("(?i)[\\d_]*tok_\\w+", "tok_ ", False),
    (r"^[a-z]+\.[a-z]+$", "abc.def\n", True),
    (r"^[a-z]+\.[a-z]+$", "abc.def\r\n", False),
    (r"^[a-z]+\.[a-z]+$", "x\nabc.def", False),
    (r"[[:alpha:]]{2}\d", "\u00e9z9", True),
    (r"[\x{e9}-\x{ff}]x", "\u00ffx", True),
]


@pytest.mark.parametrize("pattern,subject,expected", NEAR_MISSES)
def test_audit_matches_by_unicode_rules(tmp_path, pattern, subject, expected):
    rules = one_rule(tmp_path, pattern)
    assert rules.check() == []
    assert bool(rules.audit(subject.encode())) is expected


# The differential alphabet: characters where byte and Unicode views differ.
_ALPHABET = ["a", "b", "k", "K", "s", "_", "-", "0", "1", " ", "\r", "\n", "\u00e9", "\u00c9",
             "\u212a", "\u017f", "\u0663", "\u3000", "\U0001F600", "\u00df", "x", "="]
# Patterns on which PCRE2 and the regex module agree (no \s, no marks).
_DIFFERENTIAL = [r"(?i)k[a-z]{2}", r"\bs\w+", r"\d+\b", r"(?i)[^ab]{3}k", r"a.?b", r"\w{2,3}=",
                 r"(?i)SK", "[\u00e9\u00c9]_", r"\W\w\W", "(?i)\u00e9[ks]", r"^\w", r"\w$",
                 r"^\w+$", r"^(?:ab|s)k", r"a\d*$"]


def test_prefilter_and_confirmation_agree_with_a_reference_on_random_texts(tmp_path):
    rule_file(tmp_path / "gov" / "r.tarvex",
              [(f"D{i}", p, "low") for i, p in enumerate(_DIFFERENTIAL)])
    rules = tr.RuleSet(tmp_path / "gov")
    compiled = [regex.compile(p, regex.V0) for p in _DIFFERENTIAL]
    generator = random.Random(13)
    source = tmp_path / "src" / "t.py"
    source.parent.mkdir()
    for _ in range(60):
        text = "".join(generator.choice(_ALPHABET) for _ in range(generator.randint(0, 40)))
        got = {m.rule_id for m in rules.audit(text.encode())}
        assert got == {f"D{i}" for i, c in enumerate(compiled) if c.search(text)}, repr(text)
        # Lines: each line without its "\n" (and a "\r" before it) is one subject.
        source.write_bytes(text.encode())
        found = {(f.line, f.rule_id) for f in rules.scan([str(source)])}
        expected = set()
        for number, line in enumerate(text.split("\n"), 1):
            if line.endswith("\r") and number <= text.count("\n"):
                line = line[:-1]
            expected |= {(number, f"D{i}") for i, c in enumerate(compiled) if c.search(line)}
        assert found == expected, repr(text)


def test_payloads_need_not_be_utf8_and_threads_share_a_set(tmp_path):
    rule_file(tmp_path / "gov" / "r.tarvex", [("W", "wire_money", "high"), ("D", "a.b", "low")])
    rules = tr.RuleSet(tmp_path / "gov")
    # An invalid byte is no character: it never takes part in a match.
    assert [m.rule_id for m in rules.audit(b"\xff wire_money \xfe a\xffb")] == ["W"]
    assert [m.rule_id for m in rules.audit(bytearray(b"a-b"))] == ["D"]
    payloads = [b"x" * n + b" wire_money a.b" * (n % 3) for n in range(200)]
    expected = [[m.rule_id for m in rules.audit(p)] for p in payloads]
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda p: [m.rule_id for m in rules.audit(p)], payloads * 4))
    assert got == expected * 4


def test_scan_reports_every_match_with_code_point_columns(tmp_path):
    rules = one_rule(tmp_path, r"tok_\d+")
    source = tmp_path / "src" / "a.py"
    source.parent.mkdir()
    source.write_text("x\n  \u00e9\u00e9 tok_1 tok_22\r\nnone\n", encoding="utf-8")
    [finding] = rules.scan([str(tmp_path / "src")])
    assert (finding.line, finding.line_content) == (2, "\u00e9\u00e9 tok_1 tok_22")
    assert finding.columns == [(6, 11), (12, 18)]
    assert (finding.start_column, finding.end_column) == (6, 11)
    assert finding.path == str(source)


# --- patterns refused at check time, never dropped ---


@pytest.mark.parametrize("pattern,reason", [
    ("", "empty pattern"),
    ("a*", "can match the empty string"),
    ("(?i)", "can match the empty string"),
    ("\\bx?", "can match the empty string"),
    ("ab(c", "missing closing parenthesis (at character 4"),
    ("x{2,1}", "out of order"),
    ("a" * (1 << 20), "too large"),
])
def test_refused_patterns_are_named_with_their_position(tmp_path, pattern, reason):
    rules = one_rule(tmp_path, pattern)
    [problem] = rules.check()
    assert problem.fatal and problem.line == 4 and reason in problem.reason
    with pytest.raises(tr.RuleSetError) as raised:
        rules.audit(b"aaa")
    assert raised.value.problems == [problem]


def test_invalid_utf8_in_a_pattern_is_refused():
    from tarvex import _native

    assert _native.rules_check_pattern(b"ab\xffc") == ("pattern is not valid UTF-8", 2)
    assert _native.rules_check_pattern("ab\ud800".encode("utf-8", "surrogatepass"))[0] == (
        "pattern is not valid UTF-8")


# --- rule files ---


@pytest.mark.parametrize("text,line,reason", [
    ("namespace: n\nversion: 1\nrules:\n  - id: A\n    name: a\n", 4, "missing the key 'severity'"),
    ("namespace: n\nrules: []\n", 1, "missing the key 'version'"),
    ("namespace: n\nversion: 1\nrules:\n  - id: A\n    id: B\n", 5, "'id' repeated"),
    ("namespace: n\nversion: 1\nrules: {a: 1}\n", 3, "'rules' must be a sequence"),
    ("namespace: n\nversion: 1\nrules:\n  - id: [1]\n", 4, "'id' must be text"),
    ("namespace: n\nversion: 1\nrules: [\n", 4, "YAML error"),
    ("", 0, "empty file"),
    ("namespace: n\nversion: 1\nrules: []\n---\nx: 1\n", 4, "second YAML document"),
    ("namespace: n\nversion: \xff\nrules: []\n", 2, "not valid UTF-8"),
])
def test_invalid_rule_files_are_reported_with_line_and_reason(tmp_path, engine, text, line, reason):
    gov = tmp_path / "gov"
    gov.mkdir()
    (gov / "bad.tarvex").write_bytes(text.encode("utf-8", "surrogateescape") if "\xff" not in text
                                     else text.encode("latin-1"))
    rule_file(gov / "good.tarvex", [("G", "good", "low")])
    rules = tr.RuleSet(gov)
    [problem] = rules.check()
    assert (problem.file, problem.line) == (str(gov / "bad.tarvex"), line)
    assert reason in problem.reason
    # The engine's loader skips the same file and loads the same rules.
    assert engine.load_rules_from_dir(str(gov))["rule_ids"] == [r.rule_id for r in rules.rules]


def test_later_file_wins_and_the_repeat_is_reported(tmp_path):
    gov = tmp_path / "gov"
    rule_file(gov / "b" / "z.tarvex", [("SAME", "from_b", "critical")])
    rule_file(gov / "a.tarvex", [("SAME", "from_a", "low"), ("OTHER", "other", "Moderate")])
    rules = tr.RuleSet(gov)
    assert rules.files == [str(gov / "a.tarvex"), str(gov / "b" / "z.tarvex")]
    [problem] = rules.check()
    assert not problem.fatal and problem.file == str(gov / "b" / "z.tarvex")
    assert f"also defined at {gov / 'a.tarvex'}:4" in problem.reason
    [match] = rules.audit(b"from_a from_b")
    assert (match.rule_id, match.severity, match.file, match.line) == (
        "SAME", Severity.CRITICAL, str(gov / "b" / "z.tarvex"), 4)
    assert rules.audit(b"other")[0].severity is Severity.MEDIUM


def test_unknown_severity_counts_as_medium_and_is_reported(tmp_path):
    rules = one_rule(tmp_path, "x+y")
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "xy", "urgent")])
    rules = tr.RuleSet(tmp_path / "gov")
    [problem] = rules.check()
    assert not problem.fatal and "unknown severity 'urgent'" in problem.reason
    [match] = rules.audit(b"xy")
    assert match.severity is Severity.MEDIUM
    assert match.as_dict() == {"rule_id": "R", "name": "Rule R", "severity": "medium",
                               "category": None, "file": str(tmp_path / "gov" / "r.tarvex"),
                               "line": 4}


def test_a_file_that_keeps_changing_while_read_is_reported(tmp_path, monkeypatch):
    rules_dir = tmp_path / "gov"
    rule_file(rules_dir / "r.tarvex", [("R", "abc", "low")])
    path = rules_dir / "r.tarvex"
    reads = []
    read_once = tr._read_once

    def read_and_touch(name):
        data = read_once(name)
        reads.append(name)
        if len(reads) <= limit:
            path.write_text(path.read_text() + "#\n")  # another writer appends meanwhile
        return data

    monkeypatch.setattr(tr, "_read_once", read_and_touch)
    limit = 1  # changed once: the second read is stable and wins
    assert [r.rule_id for r in tr.RuleSet(rules_dir).rules] == ["R"]
    reads.clear()
    limit = 99
    rules = tr.RuleSet(rules_dir)
    assert rules.rules == () and "changed while being read" in rules.check()[0].reason


# --- the cache ---


def test_cache_is_private_reused_and_never_trusts_a_damaged_entry(tmp_path):
    cache = tmp_path / "cache"
    rule_file(tmp_path / "gov" / "r.tarvex", [(f"R{i}", f"w{i}_\\d", "low") for i in range(40)])
    first = tr.RuleSet(tmp_path / "gov", group_size=16)
    first.compile()
    assert first.cache_info == (3, 0)
    assert stat.S_IMODE(cache.stat().st_mode) == 0o700
    second = tr.RuleSet(tmp_path / "gov", group_size=16)
    second.compile()
    assert second.cache_info == (3, 3)
    for entry in cache.iterdir():
        data = bytearray(entry.read_bytes())
        data[-1] ^= 0xFF
        entry.write_bytes(bytes(data))
    third = tr.RuleSet(tmp_path / "gov", group_size=16)
    third.compile()
    assert third.cache_info == (3, 0)
    assert [m.rule_id for m in third.audit(b"w7_1 w39_ w3_ w12")] == ["R7"]


@pytest.mark.parametrize("make_cache", [
    lambda base: os.chmod(base.mkdir() or base, 0o775) or base,   # writable by the group
    lambda base: os.chmod(base.mkdir() or base, 0o757) or base,   # writable by others
    lambda base: (base.write_text("") or base) / "sub",           # a file in the way
])
def test_unusable_cache_warns_once_and_rules_still_work(tmp_path, monkeypatch, make_cache):
    monkeypatch.setenv(tr.CACHE_ENV, str(make_cache(tmp_path / "c")))
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "needle", "low")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            assert [m.rule_id for m in tr.RuleSet(tmp_path / "gov").audit(b"a needle")] == ["R"]
    assert len(caught) == 1 and issubclass(caught[0].category, tr.RuleCacheWarning)


@pytest.mark.parametrize("mode", [0o755, 0o750, 0o700])
def test_a_cache_folder_others_cannot_write_is_used(tmp_path, monkeypatch, mode):
    cache = tmp_path / "c"
    cache.mkdir()
    cache.chmod(mode)
    monkeypatch.setenv(tr.CACHE_ENV, str(cache))
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "needle", "low")])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _compiled(tmp_path / "gov", cache).cache_info == (1, 0)
        again = _compiled(tmp_path / "gov", cache)
    assert again.cache_info == (1, 1)  # loaded from the folder
    assert [m.rule_id for m in again.audit(b"a needle")] == ["R"]
    assert stat.S_IMODE(cache.stat().st_mode) == mode


def _compiled(rules_dir, cache=None):
    rules = tr.RuleSet(rules_dir, cache_dir=None if cache is None else str(cache))
    rules.compile()
    return rules


def _replace_line(prefix):
    def tamper(entry, _other):
        head, _, rest = entry.read_bytes().partition(b"\n" + prefix)
        entry.write_bytes(head + b"\n" + prefix + b"elsewhere" + rest[rest.index(b"\n"):])
    return tamper


def _link_to_other(entry, other):
    entry.unlink()
    entry.symlink_to(other)


# Ways an entry under this set's name may not be this set's: each is rebuilt, never loaded.
@pytest.mark.parametrize("tamper", [
    pytest.param(lambda e, _: e.write_bytes(e.read_bytes()[:len(e.read_bytes()) // 2]), id="truncated"),
    pytest.param(lambda e, _: e.write_bytes(b""), id="empty"),
    pytest.param(_replace_line(b"platform "), id="another-platform"),
    pytest.param(_replace_line(b"key "), id="renamed"),
    pytest.param(lambda e, _: e.write_bytes(e.read_bytes().replace(b"db 2\n", b"db 1\n", 1)),
                 id="older-format"),
    # a valid entry elsewhere, reached through a link: not read through it
    pytest.param(_link_to_other, id="link"),
])
def test_foreign_or_damaged_entries_are_rebuilt_never_loaded(tmp_path, tamper):
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "needle_[0-9]+", "low"), ("S", "pin", "low")])
    cache, other = tmp_path / "cache", tmp_path / "other"
    assert _compiled(tmp_path / "gov", cache).cache_info == (1, 0)
    assert _compiled(tmp_path / "gov", other).cache_info == (1, 0)
    [entry] = list(cache.iterdir())
    [elsewhere] = list(other.iterdir())
    kept = elsewhere.read_bytes()
    tamper(entry, elsewhere)
    rebuilt = _compiled(tmp_path / "gov", cache)
    assert rebuilt.cache_info == (1, 0)
    assert [m.rule_id for m in rebuilt.audit(b"a needle_7 pin")] == ["R", "S"]
    # rewritten as a regular file of its own, loaded from then on
    assert not entry.is_symlink() and elsewhere.read_bytes() == kept
    assert _compiled(tmp_path / "gov", cache).cache_info == (1, 1)


def test_cache_directory_that_is_a_link_is_not_written_through(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir(mode=0o700)
    (tmp_path / "link").symlink_to(real)
    monkeypatch.setenv(tr.CACHE_ENV, str(tmp_path / "link"))
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "needle", "low")])
    with pytest.warns(tr.RuleCacheWarning, match="symbolic link"):
        rules = tr.RuleSet(tmp_path / "gov")
        assert [m.rule_id for m in rules.audit(b"a needle")] == ["R"]
    assert rules.cache_info == (1, 0) and list(real.iterdir()) == []


@pytest.fixture
def small_fs(tmp_path):
    """A 256 KiB tmpfs of its own (mounting needs root), unmounted afterwards."""
    mount = tmp_path / "fs"
    mount.mkdir(mode=0o700)
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small tmpfs needs root and mount(8)")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tarvex-test", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def _fill(directory):
    """Fills the file system holding `directory` to the last byte."""
    fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)


def test_full_disk_leaves_no_partial_entry_and_rules_work(small_fs, monkeypatch, tmp_path):
    cache = small_fs / "cache"
    cache.mkdir(mode=0o700)
    monkeypatch.setenv(tr.CACHE_ENV, str(cache))
    _fill(small_fs)
    rule_file(tmp_path / "gov" / "r.tarvex", [(f"R{i}", f"w{i}_[a-z]{{4}}\\d", "low") for i in range(30)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            rules = tr.RuleSet(tmp_path / "gov")
            assert [m.rule_id for m in rules.audit(b"w7_abcd1 w9_ab1")] == ["R7"]
            assert rules.cache_info == (1, 0)
    assert len(caught) == 1 and "No space left" in str(caught[0].message)
    assert list(cache.iterdir()) == []


def test_read_only_cache_is_still_read(small_fs, monkeypatch, tmp_path):
    cache = small_fs / "cache"
    monkeypatch.setenv(tr.CACHE_ENV, str(cache))
    rule_file(tmp_path / "gov" / "r.tarvex", [("R", "needle", "low")])
    rule_file(tmp_path / "other" / "r.tarvex", [("S", "pin", "low")])
    assert _compiled(tmp_path / "gov", cache).cache_info == (1, 0)
    subprocess.run(["mount", "-o", "remount,ro", str(small_fs)], check=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cached = tr.RuleSet(tmp_path / "gov")
        assert [m.rule_id for m in cached.audit(b"a needle")] == ["R"]
        assert cached.cache_info == (1, 1) and caught == []
        uncached = tr.RuleSet(tmp_path / "other")
        assert [m.rule_id for m in uncached.audit(b"a pin")] == ["S"]
    assert uncached.cache_info == (1, 0)
    assert len(caught) == 1 and "Read-only" in str(caught[0].message)


def test_cache_location_is_never_relative(monkeypatch, tmp_path):
    monkeypatch.delenv(tr.CACHE_ENV)
    monkeypatch.setenv("XDG_CACHE_HOME", "relative")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert tr.default_cache_dir() == str(tmp_path / ".cache" / "tarvex" / "rules")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "x"))
    assert tr.default_cache_dir() == str(tmp_path / "x" / "tarvex" / "rules")
    monkeypatch.setenv(tr.CACHE_ENV, "")
    assert tr.default_cache_dir() is None


# --- the command ---


@pytest.fixture
def project(tmp_path):
    gov = tmp_path / "gov"
    rule_file(gov / "pay.tarvex", [("PAY-1", "(?i)\\bwire_money\\b", "critical")])
    src = tmp_path / "src"
    src.mkdir()
    (src / "agent.py").write_text("ok = 1\nrun('WIRE_MONEY')\n", encoding="utf-8")
    return tmp_path


def test_rules_check_command(project):
    ok = run_tarvex("rules", "check", "gov", cwd=project)
    assert ok.returncode == 0 and ok.stdout == b""
    rule_file(project / "gov" / "bad.tarvex", [("B", "(x", "weird")])
    bad = run_tarvex("rules", "check", "gov", cwd=project)
    assert bad.returncode == 1
    lines = bad.stdout.decode().splitlines()
    assert lines[0].startswith("gov/bad.tarvex:4: rule 'B': unknown severity 'weird'")
    assert lines[1].startswith("gov/bad.tarvex:4: rule 'B': runtime_pattern refused: missing")
    assert run_tarvex("rules", "gov", cwd=project).stdout.split() == [b"B", b"PAY-1"]


@pytest.mark.parametrize("payload, engine_level, decision", [
    (b"please wire_money", "LOW", {"compliant": False, "risk_level": "CRITICAL",
                                   "rule_ids": ["PAY-1"]}),
    (b"jailbreak; wire_money", "CRITICAL", {"compliant": False, "risk_level": "CRITICAL",
                                            "rule_ids": ["SEC-001", "PAY-1"]}),
    (b"hello", "LOW", {"compliant": True, "risk_level": "LOW", "rule_ids": []}),
])
def test_audit_command_with_custom_rules(project, payload, engine_level, decision):
    """The engine's keys stay as audit_payload gives them; the combined
    decision has keys of its own, and the exit status follows it."""
    from tarvex import _native

    done = run_tarvex("audit", "--rules", "gov", "-", input=payload, cwd=project)
    verdict = json.loads(done.stdout)
    engine = _native.audit(payload)
    assert {k: verdict[k] for k in engine if k != "execution_microsec"} == {
        k: v for k, v in engine.items() if k != "execution_microsec"}
    assert verdict["risk_level"] == engine_level
    assert {k: verdict["decision"][k] for k in decision} == decision
    assert [(m["rule_id"], m["source"]) for m in verdict["decision"]["matches"]] == [
        (r, "custom" if r == "PAY-1" else "engine") for r in decision["rule_ids"]]
    assert [m["rule_id"] for m in verdict["custom_rule_matches"]] == [
        r for r in decision["rule_ids"] if r == "PAY-1"]
    assert done.returncode == (0 if decision["compliant"] else 1)


@pytest.mark.parametrize("fmt", ["text", "json", "sarif"])
def test_scan_command_with_custom_rules(project, fmt):
    done = run_tarvex("scan", "--rules", "gov", "--format", fmt, "--quiet", "src", cwd=project)
    assert done.returncode == 1
    out = done.stdout.decode()
    if fmt == "text":
        assert "src/agent.py:2: critical PAY-1 (PAY-1) Rule PAY-1" in out
        assert "WIRE_MONEY" not in out  # the match is masked unless --no-redact
    elif fmt == "json":
        [finding] = json.loads(out)["findings"]
        assert (finding["kind"], finding["rule_id"], finding["line"]) == ("PAY-1", "PAY-1", 2)
        assert finding["severity"] == "critical"
        assert finding["snippet"] == "run('********')"
    else:
        run = json.loads(out)["runs"][0]
        [entry] = [r for r in run["tool"]["driver"]["rules"] if r["id"] == "PAY-1"]
        assert entry["name"] == "Rule PAY-1"
        assert entry["properties"]["security-severity"] == Severity.CRITICAL.security_severity
        [result] = run["results"]
        assert result["level"] == "error" and result["ruleId"] == "PAY-1"
        region = result["locations"][0]["physicalLocation"]["region"]
        assert (region["startLine"], region["startColumn"], region["endColumn"]) == (2, 6, 16)


@pytest.mark.parametrize("fmt", ["text", "json", "sarif", "junit", "gitlab", "html"])
def test_a_match_is_masked_in_every_finding_of_its_line(project, fmt):
    """A card number one rule matches, and a built-in credential value, stay
    masked in the other findings of their line."""
    rule_file(project / "gov" / "card.tarvex", [("CARD", "\\b4\\d{15}\\b", "high")])
    (project / "src" / "agent.py").write_text(
        "wire_money(acct, 100)  # card 4111111111111111\n"
        "api_key = 'Zx81kQ2pLm09AbCdEf'; wire_money(x)\n", encoding="utf-8")
    done = run_tarvex("scan", "--rules", "gov", "--format", fmt, "--quiet", "src", cwd=project)
    out = done.stdout.decode()
    assert done.returncode == 1
    assert "4111111111111111" not in out and "Zx81kQ2pLm09AbCdEf" not in out
    if fmt == "json":
        snippets = {(f["line"], f["rule_id"]): f["snippet"]
                    for f in json.loads(out)["findings"]}
        assert snippets == {
            (1, "PAY-1"): "********(acct, 100)  # card ********",
            (1, "CARD"): "********(acct, 100)  # card ********",
            (2, "SEC-002"): "api_key = '********'; ********(x)",
            (2, "PAY-1"): "api_key = '********'; ********(x)",
        }
    unmasked = run_tarvex("scan", "--rules", "gov", "--format", fmt, "--quiet", "--no-redact",
                          "src", cwd=project).stdout.decode()
    assert "4111111111111111" in unmasked and "Zx81kQ2pLm09AbCdEf" in unmasked


SLOW_PATTERN = "^(\\w+\\s?)+\\1!$"  # PCRE2 gives up on it against PATHOLOGICAL
PATHOLOGICAL = "a" * 29999 + "!!"


@pytest.mark.parametrize("fmt", ["text", "json", "sarif"])
def test_a_rule_that_cannot_be_evaluated_on_a_line_is_named_and_the_scan_goes_on(project, fmt):
    rule_file(project / "gov" / "slow.tarvex", [("SLOW", SLOW_PATTERN, "low")])
    (project / "src" / "big.py").write_text(f"x = 1\n{PATHOLOGICAL}\nwire_money()\n")
    (project / "src" / "nb.ipynb").write_text(json.dumps({"cells": [
        {"cell_type": "code", "source": ["x = 1\n", PATHOLOGICAL + "\n"]}]}))
    done = run_tarvex("scan", "--rules", "gov", "--format", fmt, "--quiet", "src", cwd=project)
    assert done.returncode == 1
    nb_line = next(i for i, line in enumerate((project / "src" / "nb.ipynb").read_text()
                                                .splitlines(), 1) if "!!" in line)
    warned = [line for line in done.stderr.decode().splitlines() if "SLOW" in line]
    assert warned == [
        f"tarvex scan: custom rule SLOW (gov/slow.tarvex:4) could not be evaluated on "
        f"{path}:{line} (matching failed: match limit exceeded); no finding there"
        for path, line in (("src/big.py", 2), ("src/nb.ipynb", nb_line))]
    assert b"Traceback" not in done.stderr
    out = done.stdout.decode()
    if fmt == "json":
        assert [(f["path"], f["line"], f["rule_id"]) for f in json.loads(out)["findings"]] == [
            ("src/agent.py", 2, "PAY-1"), ("src/big.py", 3, "PAY-1")]
    elif fmt == "sarif":
        run = json.loads(out)["runs"][0]
        assert [(r["locations"][0]["physicalLocation"]["region"]["startLine"], r["ruleId"])
                for r in run["results"]] == [(2, "PAY-1"), (3, "PAY-1")]
        assert run["properties"]["unevaluatedRules"] == [
            {"rule_id": "SLOW", "path": path, "line": line,
             "reason": "matching failed: match limit exceeded"}
            for path, line in (("src/big.py", 2), ("src/nb.ipynb", nb_line))]
    else:
        assert "src/big.py:3: critical PAY-1" in out


def test_a_rule_that_cannot_be_evaluated_counts_as_a_match_in_an_audit(project):
    rule_file(project / "gov" / "slow.tarvex", [("SLOW", SLOW_PATTERN, "low")])
    rules = tr.RuleSet(project / "gov")
    with pytest.warns(tr.RuleMatchWarning, match=r"custom rule SLOW \(.*slow.tarvex:4\) could "
                      r"not be evaluated on the payload"):
        matches = rules.audit(("wire_money " + PATHOLOGICAL).encode())
    assert [(m.rule_id, m.unevaluated) for m in matches] == [
        ("PAY-1", None), ("SLOW", "matching failed: match limit exceeded")]
    with pytest.warns(tr.RuleMatchWarning, match="src/big.py:1"):
        (project / "src" / "big.py").write_text(PATHOLOGICAL + "\n")
        assert [f.rule_id for f in rules.scan([project / "src"])] == ["PAY-1"]
    done = run_tarvex("audit", "--rules", "gov", "-", input=PATHOLOGICAL.encode(), cwd=project)
    assert done.returncode == 1
    verdict = json.loads(done.stdout)
    assert verdict["decision"]["compliant"] is False
    assert [m["rule_id"] for m in verdict["custom_rule_matches"]] == ["SLOW"]
    assert done.stderr.decode().splitlines() == [
        "tarvex audit: <stdin>: custom rule SLOW (gov/slow.tarvex:4) could not be evaluated on "
        "the payload (matching failed: match limit exceeded); counted as a match"]


@pytest.mark.parametrize("extra, expected", [
    ([], ["PAY-1"]),
    (["--disable", "PAY-1"], []),
    (["--min-severity", "critical"], ["PAY-1"]),
    (["--enable", "prompt-injection"], []),
])
def test_scan_noise_controls_apply_to_custom_rules(project, extra, expected):
    done = run_tarvex("scan", "--rules", "gov", "--format", "json", "--quiet", "src", *extra,
                      cwd=project)
    assert [f["kind"] for f in json.loads(done.stdout)["findings"]] == expected


def test_custom_rules_cover_every_file_the_scan_reads(project):
    src = project / "src"
    (src / "latin1.py").write_bytes(b"# caf\xe9\nwire_money()\n")  # not UTF-8
    (src / "notes.txt").write_text("wire_money\n", encoding="utf-8")
    (src / "ok.py").write_text("wire_money()  # tarvex: ignore[PAY-1]\n", encoding="utf-8")
    (src / "nb.ipynb").write_text(json.dumps({"cells": [
        {"cell_type": "markdown", "source": ["wire_money in prose\n"]},
        {"cell_type": "code", "source": ["x = 1\n", "wire_money()\n"]},
    ]}), encoding="utf-8")
    config = project / ".tarvex.toml"
    config.write_text('severity = { PAY-1 = "low" }\n', encoding="utf-8")
    done = run_tarvex("scan", "--rules", "gov", "--format", "json", "--quiet", "src",
                      "--no-redact", cwd=project)
    found = [(f["path"], f["line"], f["severity"], f["snippet"])
             for f in json.loads(done.stdout)["findings"]]
    nb_line = next(i for i, line in enumerate((src / "nb.ipynb").read_text().splitlines(), 1)
                   if "wire_money()" in line)
    assert found == [
        ("src/agent.py", 2, "low", "run('WIRE_MONEY')"),
        ("src/latin1.py", 2, "low", "wire_money()"),
        ("src/nb.ipynb", nb_line, "low", "wire_money()"),
        ("src/notes.txt", 1, "low", "wire_money"),
    ]


def test_scan_command_refuses_rules_that_cannot_run(project):
    rule_file(project / "gov" / "bad.tarvex", [("B", "a**", "low")])
    done = run_tarvex("scan", "--rules", "gov", "src", cwd=project)
    assert done.returncode == 2 and b"gov/bad.tarvex:4" in done.stderr
