// Ed25519 and HMAC-SHA256 per call in the two libraries the engine can use,
// outside Python: the figures behind the choice of library in
// src/signatures/signatures.cpp.
//
//   g++ -O2 -std=c++20 bench/crypto_backends.cpp -o build/crypto_backends -lcrypto -lsodium
//   build/crypto_backends
//
// Each figure is the best of five runs of a loop, in microseconds per call.
// "load + sign" starts from the 32-byte seed (deriving the public key, as a
// signing call must); "load + verify" from the raw public key.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs f n/10 times as a warm-up, then five timed loops of n calls each, and returns the lowest
// per-call mean in microseconds; with n = 2000 that is 200 untimed calls, then 5 × 2000 timed
// ones.
template <typename F>
double best_us(int n, F&& f) {
  for (int i = 0; i < n / 10; ++i) f();
  // Starts far above any real figure, so the first run always replaces it.
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    // A duration with a micro period gives the elapsed time directly as a double count of
    // microseconds.
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    best = std::min(best, spent.count() / n);
  }
  return best;
}

// Prints the label left-aligned in 46 columns and the figure right-aligned in 9, with three
// decimals.
void row(const char* name, double us) { std::printf("%-46s %9.3f us\n", name, us); }

}  // namespace

int main() {
  // libsodium must be initialised before any of its calls; a negative result ends the program with
  // status 1.
  if (sodium_init() < 0) return 1;
  unsigned char seed[32];
  // A fixed seed (1, 8, 15, ...), so every run signs with the same key.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  // These 64 characters are signed as plain bytes, not decoded.
  const std::string text = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const auto* message = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char public_key[32], secret_key[64], signature[64];
  crypto_sign_ed25519_seed_keypair(public_key, secret_key, seed);
  // One signature is made before timing so the verify loops check a valid one; Ed25519 is
  // deterministic, so the signing loops rewrite the same bytes.
  crypto_sign_ed25519_detached(signature, nullptr, message, text.size(), secret_key);

  std::printf("%s, libsodium %s\n", OpenSSL_version(OPENSSL_VERSION), sodium_version_string());
  const int n = 2000;
  row("Ed25519 load + sign, OpenSSL EVP", best_us(n, [&] {
        // The key is rebuilt from the seed inside the loop, so key loading is part of the figure.
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed, 32);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Passes in the buffer's capacity; the call stores the length it wrote.
        size_t size = sizeof signature;
        // Ed25519 in EVP takes no digest and signs in one call, with no update step.
        EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
        EVP_DigestSign(ctx, signature, &size, message, text.size());
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
      }));
  row("Ed25519 load + sign, libsodium", best_us(n, [&] {
        unsigned char pk[32], sk[64];
        // The key pair is derived from the seed on every call, matching the OpenSSL row's load
        // cost.
        crypto_sign_ed25519_seed_keypair(pk, sk, seed);
        crypto_sign_ed25519_detached(signature, nullptr, message, text.size(), sk);
        // Wipes the secret key before the array leaves scope.
        sodium_memzero(sk, sizeof sk);
      }));
  row("Ed25519 load + verify, OpenSSL EVP (ordinary)", best_us(n, [&] {
        EVP_PKEY* key = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key, 32);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
        // Aborts if verification fails, so a figure can only come from successful verifications.
        if (EVP_DigestVerify(ctx, signature, 64, message, text.size()) != 1) std::abort();
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
      }));
  row("Ed25519 verify, libsodium (strict: unusable)", best_us(n, [&] {
        // libsodium takes the raw public key directly, so this row has no separate load step.
        if (crypto_sign_ed25519_verify_detached(signature, message, text.size(), public_key) != 0)
          std::abort();
      }));

  const std::string key = "hub-shared-secret-0123456789";
  unsigned char tag[32];
  // The two OpenSSL rows below run m/10 = 20000 calls each; the last two run the full 200000.
  const int m = 200000;
  row("HMAC-SHA256, OpenSSL HMAC() one-shot", best_us(m / 10, [&] {
        unsigned int size = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message, text.size(), tag, &size);
      }));
  row("HMAC-SHA256, OpenSSL EVP_MAC fetched per call", best_us(m / 10, [&] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        // A writable array, because the parameter constructor takes a char pointer; size 0 makes
        // it use the string's length.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        size_t size = 0;
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
        EVP_MAC_update(ctx, message, text.size());
        // The last argument is the output capacity, 32 bytes.
        EVP_MAC_final(ctx, tag, &size, sizeof tag);
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
      }));
  // Fetched and allocated once, outside the timed loop; every call reuses these two contexts.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  row("HMAC-SHA256, RFC 2104 over reused EVP_MD_CTX", best_us(m, [&] {
        // The 28-byte key fits in the 64-byte SHA-256 block, so it is copied as-is and
        // zero-padded.
        unsigned char block[64] = {};
        unsigned char inner_hash[32];
        std::memcpy(block, key.data(), key.size());
        for (unsigned char& b : block) b ^= 0x36;
        EVP_DigestInit_ex2(inner, sha256, nullptr);
        EVP_DigestUpdate(inner, block, 64);
        EVP_DigestUpdate(inner, message, text.size());
        EVP_DigestFinal_ex(inner, inner_hash, nullptr);
        // XOR with 0x36 ^ 0x5c turns each byte k ^ 0x36 into k ^ 0x5c, the outer pad, without
        // copying the key again.
        for (unsigned char& b : block) b ^= 0x36 ^ 0x5c;
        // Reinitialising resets the reused context for a new hash.
        EVP_DigestInit_ex2(outer, sha256, nullptr);
        EVP_DigestUpdate(outer, block, 64);
        EVP_DigestUpdate(outer, inner_hash, 32);
        EVP_DigestFinal_ex(outer, tag, nullptr);
      }));
  row("HMAC-SHA256, libsodium", best_us(m, [&] {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size());
        crypto_auth_hmacsha256_update(&state, message, text.size());
        crypto_auth_hmacsha256_final(&state, tag);
      }));
  // Freed only after the last row, because the lambda above uses them.
  EVP_MD_CTX_free(outer);
  EVP_MD_CTX_free(inner);
  EVP_MD_free(sha256);
}
