"""The engine beside the interpreter's own OpenSSL, and the self-contained wheel's make-up."""

from __future__ import annotations

import datetime
import hashlib
import hmac
import ssl
import subprocess
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives import hmac as crypto_hmac
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.x509.oid import NameOID

import tarvex_core_rs

EXTENSION = Path(tarvex_core_rs.__file__)
BUNDLED = EXTENSION.parent / "tarvex.libs"


def _self_signed(tmp_path: Path) -> tuple[Path, Path]:
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(key.public_key()).serial_number(1)
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(hours=1))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_file, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


def _tls_round_trip(cert_file: Path, key_file: Path) -> bytes:
    """A TLS 1.3 handshake and one record, in memory, through the ssl module."""
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(cert_file, key_file)
    client_ctx = ssl.create_default_context(cafile=str(cert_file))
    c_in, c_out, s_in, s_out = (ssl.MemoryBIO() for _ in range(4))
    client = client_ctx.wrap_bio(c_in, c_out, server_hostname="localhost")
    server = server_ctx.wrap_bio(s_in, s_out, server_side=True)
    for _ in range(10):
        for side in (client, server):
            try:
                side.do_handshake()
            except ssl.SSLWantReadError:
                pass
        s_in.write(c_out.read())
        c_in.write(s_out.read())
    client.write(b"audited")
    s_in.write(c_out.read())
    return server.read()


def test_engine_and_the_interpreters_openssl_in_one_process(engine, tmp_path):
    # The interpreter's OpenSSL (ssl, hashlib) and cryptography's, loaded and
    # working while the engine signs with its own.
    assert _tls_round_trip(*_self_signed(tmp_path)) == b"audited"
    key, message = "k" * 32, "chain-hash-0123"
    ours = engine.sign_chain_hash(message, key)
    theirs = crypto_hmac.HMAC(key.encode(), hashes.SHA256())
    theirs.update(message.encode())
    assert ours == theirs.finalize().hex()
    assert ours == hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()

    pair = engine.generate_keypair()
    signature = engine.sign_ed25519(message, pair["private_key_pem"])
    Ed25519PublicKey.from_public_bytes(bytes.fromhex(pair["public_key_pem"])).verify(
        bytes.fromhex(signature), message.encode())
    assert engine.verify_ed25519(message, signature, pair["public_key_pem"]) is True


def _needed(library: Path) -> list[str]:
    out = subprocess.run(["readelf", "-d", str(library)], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines()
            if "(NEEDED)" in line]


@pytest.mark.skipif(not BUNDLED.is_dir(), reason="not installed from the self-contained wheel")
def test_the_wheel_carries_its_libraries():
    needed = _needed(EXTENSION)
    bundled = {p.name for p in BUNDLED.iterdir()}
    # OpenSSL and libyaml are inside the extension, never loaded from the system.
    assert not [n for n in needed if n.startswith(("libcrypto", "libssl", "libyaml"))]
    for stem in ("libhs", "libtbb", "libsimdjson", "libsodium", "libpcre2-8"):
        [name] = [n for n in needed if n.startswith(stem + "-")]  # renamed by the repair
        assert name in bundled


@pytest.mark.skipif(not BUNDLED.is_dir(), reason="not installed from the self-contained wheel")
def test_a_missing_bundled_library_is_named_at_import(tmp_path):
    import shutil
    import sys

    site = tmp_path / "site"
    shutil.copytree(BUNDLED, site / BUNDLED.name)
    shutil.copy2(EXTENSION, site / EXTENSION.name)
    [gone] = (site / BUNDLED.name).glob("libsodium-*")
    gone.unlink()
    result = subprocess.run([sys.executable, "-c", "import tarvex_core_rs"], capture_output=True,
                            text=True, timeout=60, cwd=tmp_path, env={"PYTHONPATH": str(site)})
    assert "ImportError" in result.stderr and gone.name in result.stderr
