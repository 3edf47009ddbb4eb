#include "signatures/signatures.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <sys/random.h>  // getrandom
#elif defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

#include "common/c_handle.hpp"
#include "common/hex.hpp"
#include "common/internal_error.hpp"

namespace tarvex::signatures {

namespace {

// --- owners of OpenSSL handles ---

using EvpMd = CHandle<EVP_MD, EVP_MD_free>;
using EvpMdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpPkey = CHandle<EVP_PKEY, EVP_PKEY_free>;

// Wipes a buffer of ours on every way out of its scope.
class Wipe {
 public:
  template <typename Buffer>
  explicit Wipe(Buffer& buffer) noexcept : data_(buffer.data()), size_(buffer.size()) {}
  ~Wipe() { OPENSSL_cleanse(data_, size_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* data_;
  std::size_t size_;
};

// A library call that cannot fail on any input did. The message names the
// step and OpenSSL's first queued error (never data), and the queue is
// cleared so that no stale error reaches the next OpenSSL user in the process.
[[noreturn]] void fail_openssl(const char* step) {
  char reason[256] = "no error queued";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  fail(std::string(step) + ": " + reason);
}

// SHA-256, fetched once per process: fetching per call costs provider
// look-ups that take longer than hashing a short message.
const EVP_MD* sha256() {
  static const EvpMd md = [] {
    EvpMd fetched(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    if (!fetched) fail_openssl("SHA-256 is not available");
    return fetched;
  }();
  return md.get();
}

EvpMdCtx new_digest_context() {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

void digest_init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1) fail_openssl("SHA-256 init failed");
}

void digest_update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) fail_openssl("SHA-256 update failed");
}

void digest_final(EVP_MD_CTX* ctx, std::uint8_t* out) {
  if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) fail_openssl("SHA-256 final failed");
}

// The inner and outer hashes of HMAC, kept per thread: a context re-initialised
// with the same digest reuses its provider state instead of allocating anew.
struct HmacContexts {
  EvpMdCtx inner = new_digest_context();
  EvpMdCtx outer = new_digest_context();
};

HmacContexts& thread_hmac_contexts() {
  thread_local HmacContexts contexts;
  return contexts;
}

constexpr std::size_t kSha256BlockSize = 64;
constexpr std::size_t kHmacHexSize = 2 * kHmacSha256Size;

// libsodium is ready once sodium_init() has succeeded; it is safe to call
// from several threads and again after success.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fail("libsodium could not be initialised");
}

// An Ed25519 signing key in libsodium's form: the seed followed by the public
// key derived from it (RFC 8032: SHA-512 of the seed, clamped scalar times the
// base point). The secret half is wiped on destruction; libsodium wipes the
// SHA-512 expansion that it derives inside each call.
class SigningKey {
 public:
  explicit SigningKey(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
    ensure_sodium();
    if (crypto_sign_ed25519_seed_keypair(public_key_.data(), secret_key_.data(), seed.data()) != 0) {
      fail("Ed25519 key derivation failed");
    }
  }
  ~SigningKey() { OPENSSL_cleanse(secret_key_.data(), secret_key_.size()); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::span<const std::uint8_t, kEd25519PublicKeySize> public_key() const noexcept {
    return public_key_;
  }

  // Deterministic pure Ed25519 (RFC 8032) of `message`.
  std::array<std::uint8_t, kEd25519SignatureSize> sign(std::string_view message) const {
    std::array<std::uint8_t, kEd25519SignatureSize> signature;
    if (crypto_sign_ed25519_detached(signature.data(), nullptr,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), secret_key_.data()) != 0) {
      fail("Ed25519 signing failed");
    }
    return signature;
  }

 private:
  std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> secret_key_;
  std::array<std::uint8_t, kEd25519PublicKeySize> public_key_;
};

static_assert(crypto_sign_ed25519_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureSize);

}  // namespace

// --- HMAC-SHA256 chain-hash signatures ---

HmacSha256Tag hmac_sha256(std::string_view key, std::string_view message) {
  HmacContexts& contexts = thread_hmac_contexts();
  EVP_MD_CTX* inner = contexts.inner.get();
  EVP_MD_CTX* outer = contexts.outer.get();

  // K0: a key longer than a block is replaced by its digest; then zero padding.
  std::array<std::uint8_t, kSha256BlockSize> block{};
  const Wipe wipe_block(block);
  if (key.size() > kSha256BlockSize) {
    digest_init(inner);
    digest_update(inner, key.data(), key.size());
    digest_final(inner, block.data());
  } else if (!key.empty()) {  // an empty view may have a null data()
    std::memcpy(block.data(), key.data(), key.size());
  }

  for (std::uint8_t& byte : block) byte ^= 0x36;  // K0 ^ ipad
  HmacSha256Tag inner_hash;
  const Wipe wipe_inner_hash(inner_hash);
  digest_init(inner);
  digest_update(inner, block.data(), block.size());
  digest_update(inner, message.data(), message.size());
  digest_final(inner, inner_hash.data());

  for (std::uint8_t& byte : block) byte ^= 0x36 ^ 0x5c;  // K0 ^ opad
  HmacSha256Tag tag;
  digest_init(outer);
  digest_update(outer, block.data(), block.size());
  digest_update(outer, inner_hash.data(), inner_hash.size());
  digest_final(outer, tag.data());
  return tag;
}

Sha256Digest sha256_of(std::string_view message) {
  HmacContexts& contexts = thread_hmac_contexts();
  EVP_MD_CTX* ctx = contexts.inner.get();
  digest_init(ctx);
  digest_update(ctx, message.data(), message.size());
  Sha256Digest out;
  digest_final(ctx, out.data());
  return out;
}

std::optional<std::string> sign_dac_chain_hash(std::string_view chain_hash,
                                               std::string_view secret_key) {
  if (chain_hash.empty() || secret_key.empty()) return std::nullopt;
  return hex_encode(hmac_sha256(secret_key, chain_hash));
}

bool verify_dac_chain_hash(std::string_view chain_hash, std::string_view signature,
                           std::string_view secret_key) {
  if (chain_hash.empty() || signature.empty() || secret_key.empty()) return false;
  // The length is not secret; checking it first also spares hashing a huge
  // chain hash for a signature that cannot match.
  if (signature.size() != kHmacHexSize) return false;
  HmacSha256Tag tag = hmac_sha256(secret_key, chain_hash);
  std::array<char, kHmacHexSize> expected;
  const Wipe wipe_tag(tag);
  const Wipe wipe_expected(expected);
  hex_encode_to(tag, expected.data());
  // Characters as passed, all of them, whatever the first difference.
  return CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

// --- Ed25519 identity ---

Ed25519KeyPair::~Ed25519KeyPair() { OPENSSL_cleanse(private_key_hex.data(), private_key_hex.size()); }

int os_random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
#if defined(__linux__)
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got >= 0) {
      done += static_cast<std::size_t>(got);
    } else if (errno == ENOSYS) {
      break;  // a kernel older than 3.17: fall back to getentropy
    } else if (errno != EINTR) {
      return errno;
    }
  }
#endif
  // getentropy() gives at most 256 bytes per call.
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 256);
    if (getentropy(out.data() + done, chunk) != 0) return errno;
    done += chunk;
  }
  return 0;
}

std::string ed25519_fingerprint(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key) {
  static constexpr std::string_view kPrefix = "sha256:";
  std::array<std::uint8_t, 32> digest;
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), nullptr, sha256(), nullptr) !=
      1) {
    fail_openssl("SHA-256 failed");
  }
  std::string fingerprint(kPrefix.size() + 2 * digest.size(), '\0');
  kPrefix.copy(fingerprint.data(), kPrefix.size());
  hex_encode_to(digest, fingerprint.data() + kPrefix.size());
  return fingerprint;
}

Ed25519KeyPair generate_ed25519_keypair(RandomSource random) {
  std::array<std::uint8_t, kEd25519SeedSize> seed;
  const Wipe wipe_seed(seed);
  if (const int error = random(seed); error != 0) {
    fail("the operating system's random source failed: " +
         std::generic_category().message(error));
  }
  const SigningKey key(seed);
  Ed25519KeyPair pair;  // wipes the private key's text on every way out
  pair.private_key_hex.resize(2 * seed.size());
  hex_encode_to(seed, pair.private_key_hex.data());
  pair.public_key_hex = hex_encode(key.public_key());
  pair.fingerprint = ed25519_fingerprint(key.public_key());
  return pair;
}

std::optional<std::string> sign_dac_block_ed25519(std::string_view chain_hash,
                                                  std::string_view private_key_hex) {
  if (chain_hash.empty()) return std::nullopt;
  // Exactly 64 hex digits: the empty, odd-length, non-hex and wrong-length
  // texts (the 128-digit seed-and-public-key form included) are all refused.
  std::array<std::uint8_t, kEd25519SeedSize> seed;
  const Wipe wipe_seed(seed);
  if (!hex_decode_exact(private_key_hex, seed)) return std::nullopt;
  const SigningKey key(seed);
  return hex_encode(key.sign(chain_hash));
}

bool verify_dac_block_ed25519(std::string_view chain_hash, std::string_view signature_hex,
                              std::string_view public_key_hex) {
  if (chain_hash.empty()) return false;
  std::array<std::uint8_t, kEd25519PublicKeySize> public_key;
  std::array<std::uint8_t, kEd25519SignatureSize> signature;
  if (!hex_decode_exact(public_key_hex, public_key) ||
      !hex_decode_exact(signature_hex, signature)) {
    return false;
  }
  // OpenSSL's verifier is the ordinary check: S < L, the key must decode to a
  // point, then [S]B - [k]A must encode to R byte for byte.
  const EvpPkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(),
                                                   public_key.size()));
  if (!key) fail_openssl("Ed25519 public key could not be loaded");
  const EvpMdCtx ctx = new_digest_context();
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
      1) {
    fail_openssl("Ed25519 verification could not start");
  }
  const int verdict =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(chain_hash.data()), chain_hash.size());
  if (verdict != 1) ERR_clear_error();  // a rejected signature queues an error
  return verdict == 1;
}

}  // namespace tarvex::signatures
