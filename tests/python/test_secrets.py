"""Provider-format secrets and personal data through tarvex._native.find_secrets.

Every credential here is generated in its provider's format from a seeded
random source (with the format's checksum where it has one): none is real.
"""

from __future__ import annotations

import base64
import json
import random
import string
import zlib

import pytest

from tarvex import _native
from tarvex.detect.secrets import RULES
from tarvex.severity import Severity

ALNUM = string.digits + string.ascii_uppercase + string.ascii_lowercase
RNG = random.Random(24)


def rand(alphabet: str, n: int) -> str:
    return "".join(RNG.choice(alphabet) for _ in range(n))


def base62(value: int) -> str:
    digits = ""
    while True:
        value, digit = divmod(value, 62)
        digits = ALNUM[digit] + digits
        if value == 0:
            return digits.rjust(6, "0")


def github(prefix: str = "ghp_") -> str:
    body = rand(ALNUM, 30)
    return prefix + body + base62(zlib.crc32(body.encode()))


def b64url(data: dict) -> str:
    return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()


def pem(label: str) -> str:
    lines = [rand(ALNUM + "+/", 64) for _ in range(4)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----"


# One fake per format: (rule ID, value as it is reported).
FAKES = {
    "aws_id": ("SECRET-AWS-ACCESS-KEY-ID", "AKIA" + rand("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16)),
    "gcp": ("SECRET-GCP-API-KEY", "AIza" + rand(ALNUM + "_-", 35)),
    "github_classic": ("SECRET-GITHUB-TOKEN", github()),
    "github_oauth": ("SECRET-GITHUB-TOKEN", github("gho_")),
    "github_app": ("SECRET-GITHUB-TOKEN", github("ghs_")),
    "github_fine_grained": ("SECRET-GITHUB-FINE-GRAINED-TOKEN",
                            f"github_pat_{rand(ALNUM, 22)}_{rand(ALNUM, 59)}"),
    "gitlab": ("SECRET-GITLAB-TOKEN", "glpat-" + rand(ALNUM + "_-", 20)),
    "slack_bot": ("SECRET-SLACK-TOKEN", f"xoxb-{rand(string.digits, 12)}-{rand(string.digits, 13)}-"
                  + rand(ALNUM, 24)),
    "slack_webhook": ("SECRET-SLACK-WEBHOOK", "https://hooks.slack.com/services/T"
                      + rand(string.ascii_uppercase + string.digits, 10) + "/B"
                      + rand(string.ascii_uppercase + string.digits, 10) + "/" + rand(ALNUM, 24)),
    "discord_webhook": ("SECRET-DISCORD-WEBHOOK", "https://discord.com/api/webhooks/"
                        + rand(string.digits, 18) + "/" + rand(ALNUM + "_-", 68)),
    "telegram": ("SECRET-TELEGRAM-BOT-TOKEN", rand(string.digits, 10) + ":AA" + rand(ALNUM + "_-", 33)),
    "stripe_live": ("SECRET-STRIPE-KEY", "sk_live_" + rand(ALNUM, 99)),
    "stripe_restricted": ("SECRET-STRIPE-KEY", "rk_test_" + rand(ALNUM, 24)),
    "openai_project": ("SECRET-OPENAI-KEY", "sk-proj-" + rand(ALNUM + "_-", 156)),
    "openai_legacy": ("SECRET-OPENAI-LEGACY-KEY", "sk-" + rand(ALNUM, 20) + "T3BlbkFJ" + rand(ALNUM, 20)),
    "anthropic": ("SECRET-ANTHROPIC-KEY", "sk-ant-api03-" + rand(ALNUM + "_-", 93) + "AA"),
    "huggingface": ("SECRET-HUGGINGFACE-TOKEN", "hf_" + rand(string.ascii_letters, 34)),
    "groq": ("SECRET-GROQ-KEY", "gsk_" + rand(ALNUM, 52)),
    "npm": ("SECRET-NPM-TOKEN", "npm_" + rand(ALNUM, 36)),
    "pypi": ("SECRET-PYPI-TOKEN", "pypi-AgEIcHlwaS5vcmc" + rand(ALNUM + "_-", 70)),
    "sendgrid": ("SECRET-SENDGRID-KEY", f"SG.{rand(ALNUM + '_-', 22)}.{rand(ALNUM + '_-', 43)}"),
    "twilio": ("SECRET-TWILIO-API-KEY", "SK" + rand("0123456789abcdef", 32)),
    "mailgun": ("SECRET-MAILGUN-KEY", "-".join(rand("0123456789abcdef", n) for n in (32, 8, 8))),
    "jwt": ("SECRET-JWT", b64url({"alg": "RS256", "typ": "JWT"}) + "."
            + b64url({"sub": "42", "iat": 1700000000}) + "." + rand(ALNUM + "_-", 86)),
    "pem_pkcs8": ("SECRET-PRIVATE-KEY", pem("PRIVATE KEY")),
    "pem_ec": ("SECRET-PRIVATE-KEY", pem("EC PRIVATE KEY")),
    "pem_openssh": ("SECRET-PRIVATE-KEY", pem("OPENSSH PRIVATE KEY")),
    "pem_pgp": ("SECRET-PRIVATE-KEY", pem("PGP PRIVATE KEY BLOCK")),
}

# How a value is written down: code, .env, YAML, JSON, a Python dict, prose.
SHAPES = {
    "python": 'client = Client(key="{v}")\n',
    "dotenv": "SERVICE_CREDENTIAL={v}\n",
    "yaml": "service:\n  credential: '{v}'\n",
    "json": '{{"service": {{"credential": "{v}"}}}}',
    "dict": "CONFIG = {{'credential': '{v}', 'retries': 3}}\n",
    "prose": "The value {v} was pasted here.\n",
}


def found(text: str, pii: bool = True) -> list[tuple[str, str]]:
    data = text.encode()
    return [(rule, data[start:end].decode()) for rule, start, end in _native.find_secrets(data, pii=pii)]


@pytest.mark.parametrize("fake", FAKES)
def test_each_format_is_found_in_each_shape(fake):
    rule, value = FAKES[fake]
    for shape, template in SHAPES.items():
        written = value
        if "\n" in value and shape in ("json", "dotenv"):
            written = value.replace("\n", "\\n")  # a key in a JSON string or a quoted .env value
        assert found(template.format(v=written)) == [(rule, written)], shape


@pytest.mark.parametrize("text", [
    pytest.param("AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", id="aws-documented-key-id"),
    pytest.param("aws_secret_access_key: wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", id="aws-documented-secret"),
    pytest.param('OPENAI_API_KEY="sk-proj-your-api-key-here-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"', id="openai-placeholder"),
    pytest.param("token: ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", id="github-placeholder"),
    pytest.param("STRIPE_KEY=<your-stripe-key>", id="angle-brackets"),
    pytest.param("password: ${DB_PASSWORD}", id="environment-reference"),
    pytest.param("password = getpass.getpass()", id="code-reference"),
    pytest.param("password: changeme", id="changeme"),
    pytest.param("api_key = 'aaaaaaaaaaaaaaaaaaaaaaaa'", id="repeated-character"),
    pytest.param("checksum: d41d8cd98f00b204e9800998ecf8427e", id="md5"),
    pytest.param("token = 'da39a3ee5e6b4b0d3255bfef95601890afd80709'", id="sha1-assigned"),
    pytest.param("sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", id="sha256"),
    pytest.param("secret: 123e4567-e89b-12d3-a456-426614174000", id="uuid-assigned"),
    pytest.param("token = '" + base64.b64encode(b"the quick brown fox jumps over the lazy dog").decode() + "'",
                 id="base64-of-prose"),
    pytest.param("url = 'postgres://user:password@localhost:5432/db'", id="database-url-placeholder"),
    pytest.param("-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA...\n-----END RSA PRIVATE KEY-----",
                 id="pem-elided"),
    pytest.param("Contact us at support@example.com or sales@example.org.", id="reserved-mail-domains"),
    pytest.param("Card 4242 4242 4242 4242, SSN 078-05-1120, SSN 666-12-3456.", id="published-test-numbers"),
])
def test_documentation_and_lookalikes_are_not_reported(text):
    assert found(text) == []


@pytest.mark.parametrize("text, expected", [
    ("Card: 4539 5787 6362 1486, exp 12/29", [("PII-CARD-NUMBER", "4539 5787 6362 1486")]),
    ("Card: 4539-5787-6362-1487", []),  # Luhn fails
    ("IBAN GB82 WEST 1234 5698 7654 32.", [("PII-IBAN", "GB82 WEST 1234 5698 7654 32")]),
    ("IBAN GB82WEST12345698765431", []),  # mod-97 fails
    ("SSN: 536-22-5541", [("PII-US-SSN", "536-22-5541")]),
    ("SSN: 536-00-5541", []),  # group 00
    ("Mail jane.doe@acme.io today", [("PII-EMAIL", "jane.doe@acme.io")]),
])
def test_personal_data_follows_its_checks(text, expected):
    assert found(text) == expected
    assert found(text, pii=False) == []


def test_offsets_are_bytes_of_what_was_sent():
    token = github()
    text = f"ключ — «{token}» 🔑 jane@acme.io"
    data = text.encode()
    matches = _native.find_secrets(data)
    assert matches == [
        ("SECRET-GITHUB-TOKEN", data.index(token.encode()), data.index(token.encode()) + len(token)),
        ("PII-EMAIL", data.index(b"jane@"), len(data)),
    ]


def test_a_secret_wins_where_it_overlaps_personal_data():
    password = rand(ALNUM, 18)
    text = f"DATABASE_URL=postgresql://admin:{password}@db.acme.io/app"
    assert found(text) == [("SECRET-DATABASE-URL", f"postgresql://admin:{password}@db.acme.io")]


@pytest.mark.parametrize("data, error, message", [
    (b"key \xc3\x28", ValueError, "Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 4"),
    (b"\xe2\x82", ValueError, "Invalid UTF-8 payload: incomplete utf-8 byte sequence from index 0"),
    ("text", TypeError, "'str' object cannot be converted to 'PyBytes'"),
])
def test_bad_input_is_refused_as_the_engine_refuses_it(data, error, message):
    with pytest.raises(error, match=message):
        _native.find_secrets(data)


def test_every_rule_is_described():
    assert [row[0] for row in _native.SECRET_RULES] == list(RULES)
    reported = {rule for rule, _value in FAKES.values()}
    assert reported <= set(RULES)
    for rule in RULES.values():
        assert rule.family in ("secret", "pii")
        assert rule.blocking == (rule.family == "secret")
        assert rule.references and rule.name and rule.description
        assert rule.family == "secret" or rule.severity <= Severity.MEDIUM
