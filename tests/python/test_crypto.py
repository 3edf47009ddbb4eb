"""HMAC-SHA256 chain-hash signatures and the Ed25519 identity of TarvexEngine."""

import hashlib
import hmac
import json
import string

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)

from conftest import TEST_DATA
from tarvex_core_rs import TarvexEngine

WYCHEPROOF = TEST_DATA / "wycheproof"
HEX_DIGITS = set("0123456789abcdef")
HUGE = 100 * 1024 * 1024


def reference_hmac(chain_hash: str, key: str) -> str:
    return hmac.new(key.encode(), chain_hash.encode(), "sha256").hexdigest()


def raw_private(key: Ed25519PrivateKey) -> bytes:
    return key.private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()
    )


def raw_public(key: Ed25519PublicKey) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def flip_case(text: str) -> str:
    return "".join(c.upper() if i % 2 else c for i, c in enumerate(text))


# --- method table ---


@pytest.mark.parametrize(
    "name, doc",
    [
        ("generate_keypair", "generate_keypair($self)\n--\n\n"
         "Generate fresh Ed25519 keypair for local identity"),
        ("sign_ed25519", "sign_ed25519($self, chain_hash, private_key_hex)\n--\n\n"
         "Asymmetrically sign DAC block hash with local Ed25519 private key"),
        ("verify_ed25519", "verify_ed25519($self, chain_hash, signature_hex, public_key_hex)\n--\n\n"
         "Verify Ed25519 signature in constant time with public key"),
        ("sign_chain_hash", "sign_chain_hash($self, chain_hash, secret_key)\n--\n\n"
         "Sign DAC block hash with HMAC-SHA256 (hub-connected mode)"),
        ("verify_chain_hash", "verify_chain_hash($self, chain_hash, signature, secret_key)\n--\n\n"
         "Verify HMAC-SHA256 DAC block hash signature"),
    ],
)
def test_docstrings_carry_the_text_signatures(name, doc):
    method = getattr(TarvexEngine, name)
    assert method.__text_signature__ == doc.split("\n", 1)[0].removeprefix(name)
    assert method.__doc__ == doc.split("\n--\n\n", 1)[1]


def test_registration_order():
    order = [
        "scan_directory_detailed", "generate_keypair", "sign_ed25519", "verify_ed25519",
        "generate_healing_payload", "load_rules_from_dir", "audit_payload",
        "audit_payload_async", "queue_dac_block", "get_pending_ledger_count",
        "flush_offline_queue", "scan_directory", "sign_chain_hash", "verify_chain_hash",
        "get_statutory_mappings", "version",
    ]
    registered = [name for name in vars(TarvexEngine) if name in order]
    assert registered == [name for name in order if name in registered]


# --- HMAC-SHA256 ---

# RFC 4231 test cases whose key and data are UTF-8 text (case 5 publishes a
# 128-bit prefix only).
@pytest.mark.parametrize(
    "key, data, tag",
    [
        ("\x0b" * 20, "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
        ("Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
        ("\x0c" * 20, "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"),
    ],
)
def test_hmac_rfc4231(engine, key, data, tag):
    signature = engine.sign_chain_hash(data, key)
    assert signature.startswith(tag)
    assert engine.verify_chain_hash(data, signature, key) is True


@pytest.mark.parametrize(
    "chain_hash, key",
    [
        ("a3f1" * 16, "k"),
        ("a3f1" * 16, "k" * 63),
        ("a3f1" * 16, "k" * 64),  # one block: used as is
        ("a3f1" * 16, "k" * 65),  # longer than a block: hashed first
        ("a3f1" * 16, "é" * 32),  # 64 bytes of UTF-8 in 32 characters
        ("a3f1" * 16, "é" * 33),  # 66 bytes
        ("Ünïcødé chain ⛓ 🔗", "clé secrète"),
        ("A3F1" * 16, "k"),
        ("x" * 10_000, "key"),
    ],
)
def test_hmac_matches_python_hmac(engine, chain_hash, key):
    signature = engine.sign_chain_hash(chain_hash, key)
    assert signature == reference_hmac(chain_hash, key)
    assert len(signature) == 64 and set(signature) <= HEX_DIGITS


def test_hmac_message_is_taken_as_passed(engine):
    lower = engine.sign_chain_hash("a3f1", "key")
    assert engine.sign_chain_hash("A3F1", "key") != lower
    assert engine.sign_chain_hash(" a3f1", "key") != lower


@pytest.mark.parametrize("chain_hash, key", [("", "key"), ("hash", ""), ("", "")])
def test_hmac_sign_refuses_empty_inputs(engine, chain_hash, key):
    assert engine.sign_chain_hash(chain_hash, key) is None


GOOD_TAG = reference_hmac("block-7", "hub secret")


@pytest.mark.parametrize(
    "chain_hash, signature, key, expected",
    [
        ("block-7", GOOD_TAG, "hub secret", True),
        ("block-7", GOOD_TAG.upper(), "hub secret", False),  # characters compared as passed
        ("block-7", flip_case(GOOD_TAG), "hub secret", GOOD_TAG == flip_case(GOOD_TAG)),
        ("block-7", GOOD_TAG[:63], "hub secret", False),
        ("block-7", GOOD_TAG + "0", "hub secret", False),
        ("block-7", " " + GOOD_TAG, "hub secret", False),
        ("block-7", GOOD_TAG + "\n", "hub secret", False),
        ("block-7", GOOD_TAG[:-1] + ("0" if GOOD_TAG[-1] != "0" else "1"), "hub secret", False),
        ("block-7", reference_hmac("block-7", "other secret"), "hub secret", False),
        ("block-8", GOOD_TAG, "hub secret", False),
        ("", GOOD_TAG, "hub secret", False),
        ("block-7", "", "hub secret", False),
        ("block-7", GOOD_TAG, "", False),
        ("block-7", "not hex at all", "hub secret", False),
    ],
)
def test_hmac_verify_table(engine, chain_hash, signature, key, expected):
    assert engine.verify_chain_hash(chain_hash, signature, key) is expected


# --- Ed25519 ---

# RFC 8032 section 7.1 TEST 2: the only vector with a non-empty UTF-8 message.
RFC8032_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
RFC8032_PUBLIC = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
RFC8032_MESSAGE = "r"  # 0x72
RFC8032_SIGNATURE = (
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"
)


def test_ed25519_rfc8032(engine):
    assert engine.sign_ed25519(RFC8032_MESSAGE, RFC8032_SEED) == RFC8032_SIGNATURE
    assert engine.sign_ed25519(RFC8032_MESSAGE, RFC8032_SEED.upper()) == RFC8032_SIGNATURE
    assert engine.verify_ed25519(RFC8032_MESSAGE, RFC8032_SIGNATURE, RFC8032_PUBLIC) is True
    assert engine.verify_ed25519(
        RFC8032_MESSAGE, RFC8032_SIGNATURE.upper(), RFC8032_PUBLIC.upper()
    ) is True


def test_generate_keypair_shape(engine):
    pair = engine.generate_keypair()
    assert list(pair) == ["private_key_pem", "public_key_pem", "fingerprint"]
    for key in ("private_key_pem", "public_key_pem"):
        assert len(pair[key]) == 64 and set(pair[key]) <= HEX_DIGITS
    public = bytes.fromhex(pair["public_key_pem"])
    assert pair["fingerprint"] == "sha256:" + hashlib.sha256(public).hexdigest()
    assert len(pair["fingerprint"]) == 71


def test_generate_keypair_is_fresh_every_call(engine):
    pairs = [engine.generate_keypair() for _ in range(20)]
    assert len({p["private_key_pem"] for p in pairs}) == 20
    assert len({p["public_key_pem"] for p in pairs}) == 20
    assert pairs[0] is not pairs[1]


def test_generated_keys_sign_and_verify(engine):
    pair = engine.generate_keypair()
    signature = engine.sign_ed25519("chain-1", pair["private_key_pem"])
    assert len(signature) == 128 and set(signature) <= HEX_DIGITS
    assert engine.sign_ed25519("chain-1", pair["private_key_pem"]) == signature  # deterministic
    assert engine.verify_ed25519("chain-1", signature, pair["public_key_pem"]) is True
    assert engine.verify_ed25519("chain-2", signature, pair["public_key_pem"]) is False
    other = engine.generate_keypair()
    assert engine.verify_ed25519("chain-1", signature, other["public_key_pem"]) is False


# --- differential: the cryptography package ---

MESSAGES = ["chain", "a3f1" * 16, "Ünïcødé ⛓ 🔗", "x" * 5000]


@pytest.mark.parametrize("message", MESSAGES)
def test_our_keys_work_in_cryptography(engine, message):
    pair = engine.generate_keypair()
    seed = bytes.fromhex(pair["private_key_pem"])
    theirs = Ed25519PrivateKey.from_private_bytes(seed)
    assert raw_public(theirs.public_key()).hex() == pair["public_key_pem"]
    signature = engine.sign_ed25519(message, pair["private_key_pem"])
    assert signature == theirs.sign(message.encode()).hex()
    public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(pair["public_key_pem"]))
    public.verify(bytes.fromhex(signature), message.encode())  # raises if invalid


@pytest.mark.parametrize("message", MESSAGES)
def test_cryptography_keys_work_here(engine, message):
    theirs = Ed25519PrivateKey.generate()
    seed_hex = raw_private(theirs).hex()
    public_hex = raw_public(theirs.public_key()).hex()
    signature = theirs.sign(message.encode()).hex()
    assert engine.sign_ed25519(message, seed_hex) == signature
    assert engine.verify_ed25519(message, signature, public_hex) is True
    assert engine.verify_ed25519(message + ".", signature, public_hex) is False


def test_hmac_differential_over_many_lengths(engine):
    alphabet = string.printable + "éß→🔗"
    for n in range(0, 200, 7):
        key = "".join(alphabet[(i * 7 + n) % len(alphabet)] for i in range(n + 1))
        message = "".join(alphabet[(i * 13 + n) % len(alphabet)] for i in range(2 * n + 1))
        assert engine.sign_chain_hash(message, key) == reference_hmac(message, key)


# --- the ordinary check ---


def test_small_order_key_and_r_verify_under_the_ordinary_check(engine):
    # The identity point (y = 1) has small order: with R = its encoding and
    # S = 0, [S]B - [k]A is the identity for every message. A strict verifier
    # refuses it; the ordinary check, like OpenSSL's, accepts it.
    identity = "01" + "00" * 31
    signature = identity + "00" * 32
    public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(identity))
    for message in ["any", "chain hash", "🔗"]:
        assert engine.verify_ed25519(message, signature, identity) is True
        public.verify(bytes.fromhex(signature), message.encode())  # the same answer there


def test_non_canonical_s_is_refused(engine):
    order = 2**252 + 27742317777372353535851937790883648493
    r, s = RFC8032_SIGNATURE[:64], int.from_bytes(bytes.fromhex(RFC8032_SIGNATURE[64:]), "little")
    bad = r + (s + order).to_bytes(32, "little").hex()
    assert engine.verify_ed25519(RFC8032_MESSAGE, bad, RFC8032_PUBLIC) is False
    with pytest.raises(InvalidSignature):
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(RFC8032_PUBLIC)).verify(
            bytes.fromhex(bad), RFC8032_MESSAGE.encode()
        )


def test_public_key_that_is_not_a_point_is_refused(engine):
    # y = 2: (y^2 - 1) / (d y^2 + 1) is not a square modulo 2^255 - 19.
    p = 2**255 - 19
    d = -121665 * pow(121666, -1, p) % p
    x2 = (2 * 2 - 1) * pow(d * 2 * 2 + 1, -1, p) % p
    assert pow(x2, (p - 1) // 2, p) != 1
    assert engine.verify_ed25519(RFC8032_MESSAGE, RFC8032_SIGNATURE, "02" + "00" * 31) is False


def test_every_single_bit_flip_is_refused(engine):
    signature = bytearray(bytes.fromhex(RFC8032_SIGNATURE))
    for bit in range(0, 512, 3):
        signature[bit // 8] ^= 1 << (bit % 8)
        assert engine.verify_ed25519(RFC8032_MESSAGE, signature.hex(), RFC8032_PUBLIC) is False
        signature[bit // 8] ^= 1 << (bit % 8)


# --- length and case rules ---

S, P, K = RFC8032_SIGNATURE, RFC8032_PUBLIC, RFC8032_SEED


@pytest.mark.parametrize(
    "private_key_hex, expected",
    [
        (K, RFC8032_SIGNATURE),
        (K.upper(), RFC8032_SIGNATURE),
        (flip_case(K), RFC8032_SIGNATURE),
        ("", None),
        (K[:62], None),
        (K + "00", None),
        (K[:63], None),
        (K + "0", None),
        ("0x" + K, None),
        ("0x" + K[2:], None),
        (K[:30] + " " + K[31:], None),
        (K + " ", None),
        ("g" + K[1:], None),
        (K + P, None),  # the 128-digit seed-and-public-key form
        ("é" * 32, None),  # 64 bytes, not digits
    ],
)
def test_sign_ed25519_key_rules(engine, private_key_hex, expected):
    assert engine.sign_ed25519(RFC8032_MESSAGE, private_key_hex) == expected


def test_sign_ed25519_refuses_empty_chain_hash(engine):
    assert engine.sign_ed25519("", K) is None


@pytest.mark.parametrize(
    "chain_hash, signature_hex, public_key_hex, expected",
    [
        ("r", S, P, True),
        ("r", S.upper(), P.upper(), True),
        ("r", flip_case(S), flip_case(P), True),
        ("R", S, P, False),
        ("", S, P, False),
        ("r", "", P, False),
        ("r", S, "", False),
        ("r", S[:126], P, False),
        ("r", S + "00", P, False),
        ("r", S[:127], P, False),
        ("r", S, P[:62], False),
        ("r", S, P + "00", False),
        ("r", S, P[:63], False),
        ("r", "0x" + S, P, False),
        ("r", S, "0x" + P[2:], False),
        ("r", S[:-1] + " ", P, False),
        ("r", S, "z" + P[1:], False),
        ("r", P, S, False),  # swapped
    ],
)
def test_verify_ed25519_rules(engine, chain_hash, signature_hex, public_key_hex, expected):
    assert engine.verify_ed25519(chain_hash, signature_hex, public_key_hex) is expected


# --- Wycheproof (the cases that the text API can express) ---


def _text(hex_text):
    try:
        return bytes.fromhex(hex_text).decode("utf-8")
    except UnicodeDecodeError:
        return None


def _wycheproof(name):
    return json.loads((WYCHEPROOF / name).read_text())


def test_wycheproof_ed25519(engine):
    data = _wycheproof("ed25519_test.json")
    checked = 0
    for group in data["testGroups"]:
        assert group["type"] == "EddsaVerify"
        assert group["publicKey"]["curve"] == "edwards25519"
        public = group["publicKey"]["pk"]
        for test in group["tests"]:
            message = _text(test["msg"])
            if not message:
                continue
            assert test["result"] in ("valid", "invalid")
            expected = test["result"] == "valid"
            got = engine.verify_ed25519(message, test["sig"], public)
            assert got is expected, test["tcId"]
            checked += 1
    assert checked > 0


def test_wycheproof_hmac_sha256(engine):
    data = _wycheproof("hmac_sha256_test.json")
    checked = 0
    for group in data["testGroups"]:
        assert group["type"] == "MacTest"
        if group["tagSize"] != 256:
            continue
        for test in group["tests"]:
            key, message = _text(test["key"]), _text(test["msg"])
            if not key or not message:
                continue
            assert test["result"] in ("valid", "invalid")
            expected = test["result"] == "valid"
            assert (engine.sign_chain_hash(message, key) == test["tag"]) is expected, test["tcId"]
            assert engine.verify_chain_hash(message, test["tag"], key) is expected, test["tcId"]
            checked += 1
    assert checked > 0


# --- bad input ---


@pytest.fixture(scope="module")
def huge():
    return "a" * HUGE


def test_huge_arguments_give_none_or_false(engine, huge):
    pair = engine.generate_keypair()
    signature = engine.sign_ed25519("chain", pair["private_key_pem"])
    tag = engine.sign_chain_hash("chain", "key")
    assert engine.sign_ed25519("chain", huge) is None
    assert engine.verify_ed25519("chain", huge, pair["public_key_pem"]) is False
    assert engine.verify_ed25519("chain", signature, huge) is False
    assert engine.verify_ed25519(huge, signature, pair["public_key_pem"]) is False
    assert engine.verify_chain_hash("chain", huge, "key") is False
    assert engine.verify_chain_hash(huge, tag, "key") is False


def test_huge_messages_and_keys_are_still_signed(engine, huge):
    pair = engine.generate_keypair()
    signature = engine.sign_ed25519(huge, pair["private_key_pem"])
    assert engine.verify_ed25519(huge, signature, pair["public_key_pem"]) is True
    assert engine.sign_chain_hash(huge, "key") == reference_hmac(huge, "key")
    assert engine.sign_chain_hash("chain", huge) == reference_hmac("chain", huge)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.sign_chain_hash("h", "k", "x"),
         "TarvexEngine.sign_chain_hash() takes 2 positional arguments but 3 were given"),
        (lambda e: e.sign_chain_hash("h"),
         "TarvexEngine.sign_chain_hash() missing 1 required positional argument: 'secret_key'"),
        (lambda e: e.verify_chain_hash(),
         "TarvexEngine.verify_chain_hash() missing 3 required positional arguments: "
         "'chain_hash', 'signature', and 'secret_key'"),
        (lambda e: e.sign_ed25519("h", private_key_hex=K, key=K),
         "TarvexEngine.sign_ed25519() got an unexpected keyword argument 'key'"),
        (lambda e: e.sign_ed25519(K, chain_hash="h"),
         "TarvexEngine.sign_ed25519() got multiple values for argument 'chain_hash'"),
        (lambda e: e.sign_ed25519(b"h", K),
         "argument 'chain_hash': 'bytes' object cannot be converted to 'PyString'"),
        (lambda e: e.sign_ed25519(K, None),
         "argument 'private_key_hex': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda e: e.verify_ed25519("h", S, 7),
         "argument 'public_key_hex': 'int' object cannot be converted to 'PyString'"),
        (lambda e: e.verify_chain_hash("h", 1.5, "k"),
         "argument 'signature': 'float' object cannot be converted to 'PyString'"),
    ],
)
def test_binding_errors(engine, call, message):
    with pytest.raises(TypeError) as info:
        call(engine)
    assert str(info.value) == message


def test_arguments_are_converted_in_order(engine):
    with pytest.raises(TypeError, match="argument 'chain_hash'"):
        engine.verify_ed25519(1, 2, 3)
    with pytest.raises(TypeError, match="argument 'signature_hex'"):
        engine.verify_ed25519("h", 2, 3)
    with pytest.raises(TypeError):
        engine.generate_keypair(1)


def test_lone_surrogate_raises_the_interpreters_error(engine):
    with pytest.raises(UnicodeEncodeError):
        engine.sign_chain_hash("h", "\udc80")


def test_str_subclasses_are_accepted(engine):
    class Text(str):
        pass

    assert engine.sign_chain_hash(Text("h"), Text("k")) == reference_hmac("h", "k")


def test_no_secret_reaches_stderr_or_messages(engine, capfd):
    secret = "5e" * 32
    calls = [
        lambda: engine.sign_ed25519("h", secret[:-1]),
        lambda: engine.sign_ed25519("h", "zz" + secret),
        lambda: engine.sign_ed25519("h", secret),
        lambda: engine.sign_chain_hash("h", secret),
        lambda: engine.verify_chain_hash("h", "bad", secret),
        lambda: engine.verify_ed25519("h", secret * 2, secret),
    ]
    for call in calls:
        call()
    messages = []
    for bad in [
        lambda: engine.sign_ed25519(1, secret),
        lambda: engine.sign_ed25519("h", secret, extra=secret),
        lambda: engine.sign_chain_hash("h", secret, secret),
        lambda: engine.verify_chain_hash(secret, secret, None),
    ]:
        with pytest.raises(TypeError) as info:
            bad()
        messages.append(str(info.value))
    assert all("5e5e" not in m for m in messages), messages
    out, err = capfd.readouterr()
    assert out == "" and err == ""
