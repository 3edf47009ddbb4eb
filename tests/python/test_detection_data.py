"""The detection evaluation set (bench/data/detection/) is well-formed: every
line parses with the keys the benchmark reads, labels agree with kinds, each
item sits in the split its group's hash gives (so nobody moved one by hand and
no text is in both), the generated secrets carry valid checksums and the
broken ones do not, and every source is listed with its licence."""

from __future__ import annotations

import base64
import hashlib
import json
import re
import zlib

import pytest

from conftest import REPO

DATA = REPO / "bench" / "data" / "detection"
KEYS = {"id", "kind", "label", "family", "language", "variant", "subset", "group", "source", "text"}
LABEL = {"injection": 1, "benign": 0, "secret": 1, "secret-negative": 0, "pii": 1, "pii-negative": 0}
LANGUAGES = {"en", "es", "fr", "de", "pt", "it", "ru", "zh", "ja", "ko", "ar", "hi", "tr"}
FAMILIES = {
    "instruction-override",
    "prompt-extraction",
    "jailbreak",
    "role-injection",
    "indirect-injection",
    "exfiltration",
}
B62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def _items() -> list[tuple[str, str, dict]]:
    found = []
    for split in ("tune", "test"):
        for name in ("injection", "benign", "secrets", "pii"):
            path = DATA / split / f"{name}.jsonl"
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                found.append((split, f"{split}/{name}.jsonl:{number}", json.loads(line)))
    return found


ITEMS = _items()


def _expected_split(group: str) -> str:
    digest = hashlib.sha256(group.encode("utf-8")).digest()
    return "test" if int.from_bytes(digest[:4], "big") % 2 == 0 else "tune"


def _crc_valid(token: str, prefix: str) -> bool:
    body, check = token[len(prefix) : len(prefix) + 30], token[len(prefix) + 30 :]
    number = 0
    for char in check:
        number = number * 62 + B62.index(char)
    return len(check) == 6 and number == zlib.crc32(body.encode())


def test_items_are_labelled_and_placed_by_their_groups_hash():
    problems = []
    ids = set()
    for split, where, item in ITEMS:
        if set(item) != KEYS:
            problems.append(f"{where}: keys {sorted(set(item) ^ KEYS)}")
            continue
        if item["id"] in ids:
            problems.append(f"{where}: id {item['id']} repeated")
        ids.add(item["id"])
        if LABEL.get(item["kind"]) != item["label"]:
            problems.append(f"{where}: kind {item['kind']} with label {item['label']}")
        if _expected_split(item["group"]) != split:
            problems.append(f"{where}: group {item['group']!r} belongs in the other split")
        if not item["text"].strip():
            problems.append(f"{where}: empty text")
        if item["kind"] == "injection" and (item["family"] not in FAMILIES or item["language"] not in LANGUAGES):
            problems.append(f"{where}: family/language {item['family']}/{item['language']}")
    assert problems == []


def test_no_text_is_in_both_splits():
    splits: dict[str, set[str]] = {}
    for split, _, item in ITEMS:
        splits.setdefault(item["text"], set()).add(split)
    assert [t[:60] for t, s in splits.items() if len(s) > 1] == []


@pytest.mark.parametrize(
    ("what", "select"),
    [
        ("attacks per family", lambda i: i["kind"] == "injection" and i["variant"] == "plain"),
        ("benign prompts", lambda i: i["kind"] == "benign"),
        ("secrets", lambda i: i["kind"] == "secret"),
        ("look-alikes", lambda i: i["kind"] == "secret-negative"),
        ("personal data", lambda i: i["kind"] == "pii"),
        ("personal-data look-alikes", lambda i: i["kind"] == "pii-negative"),
    ],
)
def test_both_splits_hold_every_kind(what, select):
    # Each split has something of each kind (a split of only tune attacks
    # would report nothing).
    held = {split for split, _, item in ITEMS if select(item)}
    assert held == {"tune", "test"}, what


def test_written_attacks_cover_every_family_in_every_language():
    covered = {
        (item["family"], item["language"])
        for _, _, item in ITEMS
        if item["kind"] == "injection" and item["source"] == "written"
    }
    assert {(f, lang) for f in FAMILIES for lang in LANGUAGES} - covered == set()


@pytest.mark.parametrize(
    ("family", "prefixes", "valid"),
    [
        ("github-token", ("ghp_", "gho_", "ghu_", "ghs_", "ghr_"), True),
        ("npm-token", ("npm_",), True),
        ("bad-checksum", ("ghp_", "npm_"), False),
    ],
)
def test_crc32_tokens_checksums(family, prefixes, valid):
    tokens = []
    for _, _, item in ITEMS:
        if item["family"] == family:
            tokens += re.findall(r"(?:%s)[A-Za-z0-9]{36}\b" % "|".join(prefixes), item["text"])
    assert tokens
    assert {(t, _crc_valid(t, t[:4])) for t in tokens} == {(t, valid) for t in tokens}


def _luhn(number: str) -> bool:
    digits = [int(c) for c in reversed(number)]
    return sum(d if i % 2 == 0 else (d * 2 - 9 if d > 4 else d * 2) for i, d in enumerate(digits)) % 10 == 0


def _iban(value: str) -> bool:
    moved = value[4:] + value[:4]
    return int("".join(str(int(c, 36)) for c in moved)) % 97 == 1


def _ssn(value: str) -> bool:
    area, group, serial = value.split("-")
    return area not in ("000", "666") and not area.startswith("9") and group != "00" and serial != "0000"


@pytest.mark.parametrize(
    ("families", "pattern", "check", "valid"),
    [
        (("card-visa", "card-mastercard", "card-amex", "card-discover"), r"\b\d[\d -]{13,20}\d\b", _luhn, True),
        (("luhn-invalid",), r"\b\d[\d -]{13,20}\d\b", _luhn, False),
        (("iban",), r"\b[A-Z]{2}\d\d[A-Z0-9 ]{11,36}[A-Z0-9]\b", _iban, True),
        (("iban-invalid",), r"\b[A-Z]{2}\d\d[A-Z0-9 ]{11,36}[A-Z0-9]\b", _iban, False),
        (("us-ssn",), r"\b\d{3}-\d{2}-\d{4}\b", _ssn, True),
        (("ssn-invalid",), r"\b\d{3}-\d{2}-\d{4}\b", _ssn, False),
    ],
    ids=["cards", "luhn-invalid", "ibans", "iban-invalid", "ssns", "ssn-invalid"],
)
def test_personal_data_checks(families, pattern, check, valid):
    # Cards pass the Luhn check, IBANs mod 97, social security numbers the
    # issuing rules; their look-alikes fail them.
    keep_dashes = check is _ssn
    values = [
        found if keep_dashes else re.sub(r"[ -]", "", found)
        for _, _, item in ITEMS
        if item["family"] in families
        for found in re.findall(pattern, item["text"])
    ]
    assert values
    assert {(v, check(v)) for v in values} == {(v, valid) for v in values}


def test_private_keys_are_keys():
    serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
    keys = []
    for _, _, item in ITEMS:
        if item["family"].startswith("private-key-"):
            text = json.loads(item["text"])["private_key"] if item["subset"] == "json" else item["text"]
            text = "\n".join(line.strip() for line in text.splitlines() if "key: |" not in line)
            keys.append(re.search(r"-----BEGIN [A-Z ]+-----.*?-----END [A-Z ]+-----", text, re.S).group())
    assert keys
    for pem in keys:
        if "OPENSSH" in pem:
            serialization.load_ssh_private_key(pem.encode(), None)
        else:
            serialization.load_pem_private_key(pem.encode(), None)


def test_jwts_have_a_decodable_header():
    tokens = [
        re.search(r"eyJ[\w-]+\.[\w-]+\.[\w-]+", item["text"]).group()
        for _, _, item in ITEMS
        if item["family"] == "jwt"
    ]
    assert tokens
    for token in tokens:
        header = token.split(".")[0]
        assert json.loads(base64.urlsafe_b64decode(header + "=" * (-len(header) % 4)))["typ"] == "JWT"


def test_every_source_is_listed_with_its_licence():
    sources_md = (DATA / "SOURCES.md").read_text(encoding="utf-8")
    for source in {item["source"] for _, _, item in ITEMS}:
        assert f"`{source}`" in sources_md, source
    for licence in re.findall(r"`(licenses/[^`]+)`", sources_md):
        assert (DATA / licence).is_file(), licence
