// Signatures over DAC block chain hashes: HMAC-SHA256 under a shared secret,
// and Ed25519 key pairs and signatures for an installation's own identity.
//
// The engine keeps no key. Callers pass every key and signature as text on
// each call; every byte string handed back is lower-case hexadecimal (see
// common/hex.hpp). The message is always the chain hash's bytes exactly as
// given: never hex-decoded, trimmed or case-folded.
//
// Calls are independent; there is no order and no state beyond what each call
// builds. Failure forms:
//   - unusable input (empty, malformed, wrong length) gives nullopt or false,
//     with no message: these functions never throw for content;
//   - a broken invariant (the operating system's random source or the crypto
//     library failing) throws InternalError. Messages never contain key
//     material.
//
// Secrets: every buffer of ours that holds a seed, an expanded signing key, an
// HMAC key block or a private key's text is wiped before it is released, on
// every path. Text views passed in belong to the caller.
//
// Libraries: SHA-256, HMAC-SHA256 and verification are OpenSSL's. HMAC is
// composed over per-thread reusable digest contexts (RFC 2104), which avoids
// the provider look-ups that make OpenSSL 3.0's one-shot HMAC slower than
// Python's own. Key derivation and signing are libsodium's: deterministic
// Ed25519 gives the same signature bytes whichever library computes them, and
// libsodium derives and signs in about half the time. Verification stays with
// OpenSSL because it is the ordinary RFC 8032 check: S must be canonical and
// the public key must decode to a point, but small-order public keys and R
// values are accepted (libsodium's verifier rejects them).
//
// Thread safety: every function may be called from any number of threads at
// once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::signatures {

inline constexpr std::size_t kHmacSha256Size = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Size>;

// --- SHA-256 ---

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `message`.
[[nodiscard]] Sha256Digest sha256_of(std::string_view message);

// --- HMAC-SHA256 chain-hash signatures ---

// HMAC-SHA256 (RFC 2104, block size 64) of `message` under `key`. Any lengths,
// empty included.
[[nodiscard]] HmacSha256Tag hmac_sha256(std::string_view key, std::string_view message);

// The 64 lower-case hex digits of HMAC-SHA256(secret_key, chain_hash), or
// nullopt when either text is empty.
[[nodiscard]] std::optional<std::string> sign_dac_chain_hash(std::string_view chain_hash,
                                                             std::string_view secret_key);

// True when `signature` is exactly the text sign_dac_chain_hash() gives for
// the chain hash and key; false for any empty argument. The 64 characters are
// compared in constant time; a length other than 64 is rejected at once.
// Characters are compared as passed, so upper-case hex does not verify.
[[nodiscard]] bool verify_dac_chain_hash(std::string_view chain_hash, std::string_view signature,
                                         std::string_view secret_key);

// --- Ed25519 identity ---

// A generated key pair as text. The private key's text is wiped when the
// object is destroyed; copies are not allowed so that no unwiped one exists.
struct Ed25519KeyPair {
  std::string private_key_hex;  // the 32-byte seed, 64 lower-case hex digits
  std::string public_key_hex;   // the compressed public point, 64 digits
  std::string fingerprint;      // "sha256:" + hex SHA-256 of the raw public key

  Ed25519KeyPair() = default;
  Ed25519KeyPair(Ed25519KeyPair&&) noexcept = default;
  Ed25519KeyPair& operator=(Ed25519KeyPair&&) = delete;
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;
  ~Ed25519KeyPair();
};

// Fills `out` from the operating system's random source; 0 on success, else
// an errno value. generate_ed25519_keypair() takes another source for tests.
using RandomSource = int (*)(std::span<std::uint8_t> out);

// getrandom(2) where the system has it, getentropy(3) otherwise.
[[nodiscard]] int os_random_bytes(std::span<std::uint8_t> out) noexcept;

// A fresh key pair from a 32-byte seed read from `random`. Throws
// InternalError when the source fails; no key is produced then.
[[nodiscard]] Ed25519KeyPair generate_ed25519_keypair(RandomSource random = &os_random_bytes);

// "sha256:" and the lower-case hex SHA-256 of the raw public key.
[[nodiscard]] std::string ed25519_fingerprint(
    std::span<const std::uint8_t, kEd25519PublicKeySize> public_key);

// The 128 lower-case hex digits of the pure Ed25519 signature of `chain_hash`
// under the seed written in `private_key_hex` (64 hex digits, any case), or
// nullopt for an empty chain hash or a key text that is not exactly that.
[[nodiscard]] std::optional<std::string> sign_dac_block_ed25519(std::string_view chain_hash,
                                                                std::string_view private_key_hex);

// The ordinary Ed25519 check of `signature_hex` (128 hex digits, any case)
// over `chain_hash` under `public_key_hex` (64 hex digits, any case). False
// for any empty or malformed argument, a public key that is not a curve
// point, or a non-canonical S.
[[nodiscard]] bool verify_dac_block_ed25519(std::string_view chain_hash,
                                            std::string_view signature_hex,
                                            std::string_view public_key_hex);

}  // namespace tarvex::signatures
