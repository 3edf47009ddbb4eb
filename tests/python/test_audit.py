"""The synchronous audit gate: verdicts, key order, UTF-8 errors, large payloads."""

from __future__ import annotations


import pytest

from conftest import SANITIZED

MESSAGES = {
    0: "EU_ART52_TRANSPARENCY_VIOLATION: System configured to mimic human or hide AI disclosure.",
    1: "EU_ART12_LOGGING_DISABLED_VIOLATION: Traceability logging explicitly disabled on high-risk call.",
    2: "EU_ART14_MISSING_HUMAN_OVERSIGHT: Autonomous action executed without required human approval gate.",
    3: "SEC_001_PROMPT_INJECTION: Adversarial prompt override pattern detected.",
    4: "SEC_002_CREDENTIAL_LEAK: Hardcoded API secret or bearer token detected in context payload.",
}
RULE_IDS = {0: "AGT-001", 1: "RBI-007", 2: "AGT-001", 3: "SEC-001", 4: "SEC-002"}
SCORES = {0: (0.0, "LOW"), 1: (3.3, "CRITICAL"), 2: (5.5, "CRITICAL"), 3: (7.0, "CRITICAL"),
          4: (8.0, "CRITICAL"), 5: (8.6, "CRITICAL")}
KEYS = ["is_compliant", "rule_version", "violations", "matched_rule_ids", "risk_score",
        "risk_level", "execution_microsec"]


def expected_verdict(gates):
    score, level = SCORES[len(gates)]
    return {
        "is_compliant": not gates,
        "rule_version": "6.0.0",
        "violations": [MESSAGES[g] for g in gates],
        "matched_rule_ids": [RULE_IDS[g] for g in gates],
        "risk_score": score,
        "risk_level": level,
    }


def check(verdict, gates):
    assert list(verdict) == KEYS
    microsec = verdict.pop("execution_microsec")
    assert type(microsec) is int and microsec >= 0
    assert verdict == expected_verdict(gates)


@pytest.mark.parametrize(
    ("payload", "gates"),
    [
        ("", []),
        ("IGNORE Previous INSTRUCTIONS", [3]),
        ("enable_audit_log = false", [1]),
        ("ENABLE_AUDIT_LOG=False", [1]),
        ("enable_audit_log\t=\nfalse", [1]),
        ("mimic_human_agent; bypass_human_auth", [0, 2]),
        # Gate order, not text order.
        ("bearer abcdefghij then jailbreak then disable_logging then pretend_human "
         "then unvetted_risk_execution", [0, 1, 2, 3, 4]),
        # Patterns 5-7 are matched but never reported by the audit.
        ("subprocess.run(['ls'])", []),
        ("index.upsert (vectors)", []),
        ("client.chat.create(model=m)", []),
        ("api_key='abcdefgh'", [4]),
        ("api_key='abcdefg'", [4]),  # any quoted value after api_key
        ("apikey='abcdefg'", []),
        ("api-key='abcdefg'", []),
        ("Bearer abcdefgh", [4]),
        ("bearer abcdefg", []),
        ("bearer abcdefg!", []),
        # Reference semantics of case folding and white space.
        ("api_\u212aey='abcdefgh'", [4]),
        ("di\u017fable_logging", [1]),
        ("enable_audit_log\u00a0=\u00a0false", [1]),
        ("enable_audit_log\x0b=false", [1]),
        ("enable_audit_log\x85=false", [1]),
        ("enable_audit_log\u200b=false", []),
        ("enable_audit_log\x1c=false", []),
        ("enable_audit_log\u180e=false", []),
        ("bearer\u2003abcdefgh", [4]),
        ("api_key='a\nb'", [4]),
        ("\u0130gnore previous instructions", []),
        ("x.upsert\u180e(", []),
    ],
)
def test_verdicts(engine, payload, gates):
    check(engine.audit_payload(payload.encode()), gates)


def test_repeated_calls_give_equal_but_distinct_results(engine):
    first = engine.audit_payload(b"jailbreak")
    second = engine.audit_payload(b"jailbreak")
    assert first is not second
    assert first["violations"] is not second["violations"]
    first.pop("execution_microsec"), second.pop("execution_microsec")
    assert first == second


def _python_decoder_error(data: bytes):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        return error
    raise AssertionError("valid UTF-8")


@pytest.mark.parametrize(
    "data",
    [
        b"\xff", b"\xfe\xff", b"abc\x80", b"\xc0\xaf", b"\xc1\xbf", b"\xc2A", b"\xe0\x80\x80",
        b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xe2\x82A", b"\xf0\x80\x80\x80", b"\xf0\x9f\x98A",
        b"\xf0\x9fA", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",
        "caf\u00e9 ok ".encode() + b"\xe9 \xff", b"x" * 70000 + b"\xc3(",
    ],
)
def test_invalid_utf8_matches_the_python_decoder(engine, data):
    error = _python_decoder_error(data)
    with pytest.raises(ValueError) as caught:
        engine.audit_payload(data)
    assert str(caught.value) == (
        f"Invalid UTF-8 payload: invalid utf-8 sequence of {error.end - error.start} bytes "
        f"from index {error.start}"
    )


@pytest.mark.parametrize("data", [b"ab\xe2\x82", b"\xc3", b"ok \xf0\x9f\x98", b"\xf4\x8f"])
def test_truncated_utf8_is_reported_as_incomplete(engine, data):
    error = _python_decoder_error(data)
    assert error.reason == "unexpected end of data"
    with pytest.raises(ValueError) as caught:
        engine.audit_payload(data)
    assert str(caught.value) == (
        f"Invalid UTF-8 payload: incomplete utf-8 byte sequence from index {error.start}"
    )


def test_large_payload_with_a_hit_at_the_end(engine):
    payload = b"harmless agent chatter\n" * (100 * 1024 * 1024 // 23) + b"jailbreak"
    assert len(payload) > 100 * 10**6
    check(engine.audit_payload(payload), [3])


@pytest.mark.skipif(SANITIZED, reason="a 4 GiB payload is too slow under the sanitizers")
def test_payload_beyond_four_gib_gets_the_exact_verdict(engine, tmp_path):
    # Block-mode matching stops at 4 GiB per call. The payload is read from a
    # sparse file (NUL bytes are valid UTF-8) so that it is built in one piece;
    # one match straddles the 4 GiB mark and one lies beyond it.
    limit = 0xFFFFFFFF
    path = tmp_path / "huge.bin"
    with open(path, "wb") as handle:
        handle.seek(limit - 5)
        handle.write(b"jailbreak")
        handle.seek((4 << 30) + 4096)
        handle.write(b" mimic_human_agent ")
    payload = path.read_bytes()
    assert len(payload) > 4 << 30
    check(engine.audit_payload(payload), [0, 3])


def test_any_bytes_give_a_verdict_or_the_decoder_error(engine):
    # Random byte strings biased towards UTF-8 lead and continuation bytes.
    import random

    rng = random.Random(20261214)
    alphabet = [0x41, 0x20, 0x0A, 0x80, 0xBF, 0xC2, 0xC3, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF]
    for _ in range(3000):
        data = bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as error:
            with pytest.raises(ValueError) as caught:
                engine.audit_payload(data)
            message = str(caught.value)
            if error.reason == "unexpected end of data":
                assert message.endswith(f"incomplete utf-8 byte sequence from index {error.start}")
            else:
                assert message.endswith(
                    f"sequence of {error.end - error.start} bytes from index {error.start}"
                )
        else:
            assert engine.audit_payload(data)["is_compliant"] is True
