"""Per-call cost of the signature methods beside the same work done elsewhere.

    scripts/setup.sh --bench && .venv/bin/python bench/bench_crypto.py [--repeat 7]

Anchors (public tools only):
  - sign_ed25519 vs the cryptography package loading the private key from its
    hex text and signing: Ed25519PrivateKey.from_private_bytes(bytes.fromhex(k))
    .sign(m.encode()) (its result is left as bytes: no hex work on its side);
  - verify_ed25519 vs cryptography loading the public key and the signature
    from hex and verifying;
  - sign_chain_hash vs Python's hmac.new(key, msg, "sha256").hexdigest() on
    bytes encoded beforehand;
  - verify_chain_hash vs hmac.compare_digest over a fresh hexdigest (extra).

Every figure is the best of --repeat timing runs of the same loop, all in
this one process; the ratio is ours / anchor (below 1: ours is faster).
Targets: Ed25519 signing <= 1.0, verifying <= 1.1, HMAC <= 0.5.
"""

import argparse
import hmac
import os
import sys
import tempfile
import timeit

import cryptography
from cryptography.hazmat.backends.openssl.backend import backend
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)

from tarvex_core_rs import TarvexEngine


def per_call_us(func, number, repeat):
    return min(timeit.repeat(func, number=number, repeat=repeat)) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7, help="timing runs per figure")
    args = parser.parse_args()

    os.chdir(tempfile.mkdtemp(prefix="tarvex-bench-"))  # the engine creates .tarvex here
    engine = TarvexEngine()

    chain_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
    secret = "hub-shared-secret-0123456789"
    pair = engine.generate_keypair()
    private_hex, public_hex = pair["private_key_pem"], pair["public_key_pem"]
    signature_hex = engine.sign_ed25519(chain_hash, private_hex)
    tag = engine.sign_chain_hash(chain_hash, secret)
    message, key = chain_hash.encode(), secret.encode()

    # Both sides must be doing the same work, correctly.
    theirs = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))
    assert theirs.sign(message).hex() == signature_hex
    assert hmac.new(key, message, "sha256").hexdigest() == tag
    assert engine.verify_ed25519(chain_hash, signature_hex, public_hex)

    cases = [
        ("Ed25519 load key + sign", 2000, 1.0,
         lambda: engine.sign_ed25519(chain_hash, private_hex),
         lambda: Ed25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex)).sign(message)),
        ("Ed25519 load key + sig, verify", 2000, 1.1,
         lambda: engine.verify_ed25519(chain_hash, signature_hex, public_hex),
         lambda: Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_hex)).verify(
             bytes.fromhex(signature_hex), message)),
        ("HMAC-SHA256 sign (hex)", 100_000, 0.5,
         lambda: engine.sign_chain_hash(chain_hash, secret),
         lambda: hmac.new(key, message, "sha256").hexdigest()),
        ("HMAC-SHA256 verify (extra)", 100_000, None,
         lambda: engine.verify_chain_hash(chain_hash, tag, secret),
         lambda: hmac.compare_digest(hmac.new(key, message, "sha256").hexdigest(), tag)),
    ]

    print(f"python {sys.version.split()[0]}, cryptography {cryptography.__version__} "
          f"({backend.openssl_version_text()})")
    print(f"{'operation':34} {'tarvex us':>10} {'anchor us':>10} {'ratio':>7} {'target':>7}")
    for name, number, target, ours, anchor in cases:
        # Interleave the two so that a burst of load elsewhere hits both.
        ours_us = anchor_us = float("inf")
        for _ in range(args.repeat):
            ours_us = min(ours_us, per_call_us(ours, number, 1))
            anchor_us = min(anchor_us, per_call_us(anchor, number, 1))
        ratio = ours_us / anchor_us
        verdict = "" if target is None else f"<= {target}" + (" ok" if ratio <= target else " MISS")
        print(f"{name:34} {ours_us:10.3f} {anchor_us:10.3f} {ratio:7.2f} {verdict:>7}")


if __name__ == "__main__":
    main()
