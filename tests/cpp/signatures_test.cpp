/*
 * Exercises the signatures module: HMAC-SHA256 tags and chain-hash signing and verifying, Ed25519
 * key generation, signing and verifying over hex strings, and the OS random source. Results are
 * checked against RFC 4231 and RFC 8032 vectors, against OpenSSL's one-shot HMAC and libsodium as
 * independent references, and against Wycheproof JSON files read from the test data directory.
 * Parameterised tables pin down the input rules: which hex cases, lengths, prefixes, blanks and
 * empty values are accepted by each call. A thread-local fixed seed lets key generation be driven
 * to known key pairs, and several tests also check that OpenSSL's error queue is left empty.
 */
#include "signatures/signatures.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "common/internal_error.hpp"

namespace tarvex::signatures {
namespace {

// Turns a hex literal into raw bytes; a malformed literal records a test failure and yields an
// empty string instead of stopping the table it sits in.
std::string unhex(std::string_view text) {
  const auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Casting through unsigned char keeps std::toupper defined for bytes above 0x7f; used to check
// which calls accept upper-case hex.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Compared against lower-case expected strings, so this relies on hex_encode writing lower-case
// digits, which GeneratedKeysDifferAndWork also checks.
std::string hex_of(const HmacSha256Tag& tag) { return hex_encode(tag); }

// OpenSSL's own one-shot HMAC, as an independent reference.
std::string reference_hmac_hex(std::string_view key, std::string_view message) {
  // 32 bytes is the SHA-256 digest size; size receives the length actually written, and only that
  // many bytes are hex-encoded.
  unsigned char out[32];
  unsigned int size = 0;
  // HMAC takes the key length as int; keys in these tests are at most 131 bytes, so the cast
  // cannot overflow.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
  return hex_encode(std::span<const std::uint8_t>(out, size));
}

// --- HMAC-SHA256 ---

struct HmacVector {
  // Becomes the gtest parameter suffix through the naming lambda, so it must hold only letters,
  // digits and underscores.
  const char* name;
  std::string key;
  std::string data;
  std::string tag_hex;  // RFC 4231; case 5 gives only a 128-bit prefix
};

class HmacRfc4231Test : public ::testing::TestWithParam<HmacVector> {};

TEST_P(HmacRfc4231Test, MatchesPublishedTag) {
  const HmacVector& v = GetParam();
  // Cutting the computed hex to the expected length lets case 5 compare only its first 32 digits
  // (128 bits); for full 64-digit tags the cut keeps the whole tag.
  EXPECT_EQ(hex_of(hmac_sha256(v.key, v.data)).substr(0, v.tag_hex.size()), v.tag_hex);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacRfc4231Test,
    ::testing::Values(
        HmacVector{"case1", std::string(20, '\x0b'), "Hi There",
                   "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacVector{"case2", "Jefe", "what do ya want for nothing?",
                   "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacVector{"case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
                   "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacVector{"case4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
                   std::string(50, '\xcd'),
                   "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacVector{"case5_truncated", std::string(20, '\x0c'), "Test With Truncation",
                   "a3b6167473100ee06e0c796c2955552b"},
        HmacVector{"case6_long_key", std::string(131, '\xaa'),
                   "Test Using Larger Than Block-Size Key - Hash Key First",
                   "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacVector{"case7_long_key_and_data", std::string(131, '\xaa'),
                   "This is a test using a larger than block-size key and a larger than "
                   "block-size data. The key needs to be hashed before being used by the HMAC "
                   "algorithm.",
                   "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Key lengths around the block size (64: used as is; 65: hashed first) and
// message lengths around the padding boundaries (55/56/64 bytes), against
// OpenSSL's own HMAC.
TEST(HmacTest, AgreesWithReferenceAcrossBlockBoundaries) {
  // Keys run from 0 to 130 bytes so both sides of the 64-byte block size are covered, e.g. 64
  // bytes used as the padded key and 65 bytes hashed down to 32 first.
  for (std::size_t key_size = 0; key_size <= 130; ++key_size) {
    for (const std::size_t message_size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
      std::string key(key_size, '\0');
      std::string message(message_size, '\0');
      // Non-zero byte patterns matter: HMAC pads short keys with zeros, so an all-zero key of 10
      // bytes gives the same tag as one of 11 and would hide a wrong key length. The products wrap
      // modulo 256 through the char cast.
      for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<char>(i * 31 + 7);
      for (std::size_t i = 0; i < message_size; ++i) message[i] = static_cast<char>(i * 17 + 3);
      // ASSERT stops at the first mismatch so one bug does not flood the log; the streamed sizes
      // name the failing pair.
      ASSERT_EQ(hex_of(hmac_sha256(key, message)), reference_hmac_hex(key, message))
          << "key " << key_size << " message " << message_size;
    }
  }
}

// Default-constructed views carry a null data pointer; hmac_sha256 must treat them as empty input
// and match the HMAC of empty key and message.
TEST(HmacTest, EmptyViewsAreValidInputs) {
  EXPECT_EQ(hex_of(hmac_sha256(std::string_view(), std::string_view())),
            reference_hmac_hex("", ""));
}

// The signing wrapper refuses an empty hash or key with nullopt even though hmac_sha256 accepts
// both; otherwise it returns the lower-case hex tag, here RFC 4231 case 2.
TEST(HmacTest, SigningRefusesEmptyInputs) {
  EXPECT_EQ(sign_dac_chain_hash("", "key"), std::nullopt);
  EXPECT_EQ(sign_dac_chain_hash("hash", ""), std::nullopt);
  EXPECT_EQ(sign_dac_chain_hash("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

struct HmacVerifyCase {
  const char* name;
  std::string chain_hash;
  std::string signature;
  std::string key;
  bool valid;
};

const std::string kJefeTag = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
const std::string kJefeData = "what do ya want for nothing?";

class HmacVerifyTest : public ::testing::TestWithParam<HmacVerifyCase> {};

// Verification works on the characters as given: the same bytes in upper case, a tag one digit
// short or long, or padded with blanks all fail, unlike the Ed25519 calls which accept upper-case
// hex.
TEST_P(HmacVerifyTest, ComparesTheCharactersAsPassed) {
  const HmacVerifyCase& c = GetParam();
  EXPECT_EQ(verify_dac_chain_hash(c.chain_hash, c.signature, c.key), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HmacVerifyTest,
    ::testing::Values(
        HmacVerifyCase{"valid", kJefeData, kJefeTag, "Jefe", true},
        HmacVerifyCase{"upper_case", kJefeData, upper(kJefeTag), "Jefe", false},
        HmacVerifyCase{"last_char_changed", kJefeData, kJefeTag.substr(0, 63) + "2", "Jefe", false},
        HmacVerifyCase{"first_char_changed", kJefeData, "6" + kJefeTag.substr(1), "Jefe", false},
        HmacVerifyCase{"63_chars", kJefeData, kJefeTag.substr(0, 63), "Jefe", false},
        HmacVerifyCase{"65_chars", kJefeData, kJefeTag + "0", "Jefe", false},
        HmacVerifyCase{"blank_around", kJefeData, " " + kJefeTag.substr(0, 62) + " ", "Jefe", false},
        HmacVerifyCase{"other_key", kJefeData, kJefeTag, "jefe", false},
        HmacVerifyCase{"other_message", kJefeData + " ", kJefeTag, "Jefe", false},
        HmacVerifyCase{"empty_chain_hash", "", kJefeTag, "Jefe", false},
        HmacVerifyCase{"empty_signature", kJefeData, "", "Jefe", false},
        HmacVerifyCase{"empty_key", kJefeData, kJefeTag, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Ed25519 ---

struct Ed25519Vector {
  const char* name;
  std::string seed_hex;
  std::string public_key_hex;
  std::string message;
  std::string signature_hex;
};

// RFC 8032 section 7.1, pure Ed25519. TEST 1 signs the empty message, which
// the chain-hash API refuses; its key pair still checks derivation.
const Ed25519Vector kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "r",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "\xaf\x82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test_sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
           "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

// A random source that hands out a fixed seed, so that key generation can be
// checked against known key pairs.
thread_local std::array<std::uint8_t, 32> g_fixed_seed;
// Hands out the first out.size() bytes of the thread-local seed and returns 0 for success;
// failing_source shows a non-zero return such as EIO is treated as failure.
int fixed_seed_source(std::span<std::uint8_t> out) {
  std::memcpy(out.data(), g_fixed_seed.data(), out.size());
  return 0;
}

class Ed25519Rfc8032Test : public ::testing::TestWithParam<Ed25519Vector> {};

TEST_P(Ed25519Rfc8032Test, DerivesSignsAndVerifies) {
  const Ed25519Vector& v = GetParam();
  // hex_decode_exact succeeds only when the hex decodes to exactly the 32 bytes of the seed array.
  ASSERT_TRUE(hex_decode_exact(v.seed_hex, g_fixed_seed));
  // The private key reported back is the 32-byte seed itself, not seed followed by public key, so
  // it must equal the vector's seed hex.
  const Ed25519KeyPair pair = generate_ed25519_keypair(&fixed_seed_source);
  EXPECT_EQ(pair.private_key_hex, v.seed_hex);
  EXPECT_EQ(pair.public_key_hex, v.public_key_hex);

  // TEST 1 has an empty message: signing is refused and even the published, otherwise valid
  // signature does not verify.
  if (v.message.empty()) {
    EXPECT_EQ(sign_dac_block_ed25519(v.message, v.seed_hex), std::nullopt);
    EXPECT_FALSE(verify_dac_block_ed25519(v.message, v.signature_hex, v.public_key_hex));
    return;
  }
  // Ed25519 signing is deterministic, so the exact published signature is expected, with
  // upper-case seed hex giving the same result.
  EXPECT_EQ(sign_dac_block_ed25519(v.message, v.seed_hex), v.signature_hex);
  EXPECT_EQ(sign_dac_block_ed25519(v.message, upper(v.seed_hex)), v.signature_hex);
  EXPECT_TRUE(verify_dac_block_ed25519(v.message, v.signature_hex, v.public_key_hex));
  EXPECT_TRUE(verify_dac_block_ed25519(v.message, upper(v.signature_hex), upper(v.public_key_hex)));
  // One appended byte changes the message, so the same signature must no longer verify.
  EXPECT_FALSE(verify_dac_block_ed25519(v.message + "x", v.signature_hex, v.public_key_hex));
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519Rfc8032Test, ::testing::ValuesIn(kRfc8032),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ed25519Test, FingerprintIsSha256OfTheRawPublicKey) {
  const Ed25519KeyPair pair = generate_ed25519_keypair();
  std::array<std::uint8_t, 32> public_key;
  ASSERT_TRUE(hex_decode_exact(pair.public_key_hex, public_key));
  std::array<std::uint8_t, 32> digest;
  // EVP_Digest returns 1 on success; the null length pointer and null engine take the defaults for
  // SHA-256.
  ASSERT_EQ(EVP_Digest(public_key.data(), public_key.size(), digest.data(), nullptr, EVP_sha256(),
                       nullptr),
            1);
  EXPECT_EQ(pair.fingerprint, "sha256:" + hex_encode(digest));
  // 7 characters of "sha256:" plus 64 hex digits for the 32-byte digest gives 71.
  EXPECT_EQ(pair.fingerprint.size(), 71u);
}

TEST(Ed25519Test, GeneratedKeysDifferAndWork) {
  const Ed25519KeyPair a = generate_ed25519_keypair();
  const Ed25519KeyPair b = generate_ed25519_keypair();
  EXPECT_NE(a.private_key_hex, b.private_key_hex);
  EXPECT_NE(a.public_key_hex, b.public_key_hex);
  for (const Ed25519KeyPair* pair : {&a, &b}) {
    // Decoding and re-encoding gives lower-case hex, so equality shows the generated key is
    // already lower case.
    EXPECT_EQ(pair->private_key_hex, hex_encode(*hex_decode(pair->private_key_hex)));  // lower
    const auto signature = sign_dac_block_ed25519("chain", pair->private_key_hex);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(verify_dac_block_ed25519("chain", *signature, pair->public_key_hex));
  }
  // A signature from key a must not verify under key b.
  EXPECT_FALSE(verify_dac_block_ed25519("chain", *sign_dac_block_ed25519("chain", a.private_key_hex),
                                        b.public_key_hex));
}

// Writes a recognisable 0x5a pattern before failing so the test below can check the partial output
// never appears in the error message.
int failing_source(std::span<std::uint8_t> out) {
  std::memset(out.data(), 0x5a, out.size());  // what it wrote must not leak
  return EIO;
}

TEST(Ed25519Test, RandomSourceFailureIsAnInternalError) {
  try {
    (void)generate_ed25519_keypair(&failing_source);
    // Reached only if generation returned normally despite the failed random source.
    FAIL() << "no exception";
  } catch (const InternalError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("random source"), std::string::npos) << message;
    // "5a5a" would appear if the bytes written before the failure were hex-encoded into the
    // message.
    EXPECT_EQ(message.find("5a5a"), std::string::npos) << message;
  }
}

TEST(Ed25519Test, OsRandomFillsBuffersOfAnySize) {
  std::vector<std::uint8_t> a(1000), b(1000);
  ASSERT_EQ(os_random_bytes(a), 0);
  ASSERT_EQ(os_random_bytes(b), 0);
  // Two independent 1000-byte fills are equal only with negligible probability, so equality means
  // the buffer was not filled.
  EXPECT_NE(a, b);
  // An empty span is a valid request and still reports 0.
  EXPECT_EQ(os_random_bytes({}), 0);
}

// The identity point (y = 1) has small order. With R = the same encoding and
// S = 0, [S]B - [k]A is the identity for every k, so the ordinary check
// accepts the signature for any message; a strict verifier such as
// libsodium's refuses small-order keys and R values.
TEST(Ed25519Test, OrdinaryCheckAcceptsSmallOrderKeyAndR) {
  // The public key is 64 hex digits: byte 01 then 31 zero bytes. The signature is that same
  // 32-byte encoding as R followed by 32 zero bytes as S.
  const std::string identity = "01" + std::string(62, '0');
  const std::string signature = identity + std::string(64, '0');
  for (const char* message : {"any", "chain hash", "\xff\x00 binary"}) {
    EXPECT_TRUE(verify_dac_block_ed25519(message, signature, identity)) << message;
  }

  // sodium_init returns 0 or 1 on success and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  const auto raw_key = unhex(identity);
  const auto raw_signature = unhex(signature);
  // crypto_sign_verify_detached returns 0 only for a valid signature; non-zero here shows
  // libsodium refuses what the tested verifier accepts.
  EXPECT_NE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw_signature.data()),
                                        reinterpret_cast<const unsigned char*>("any"), 3,
                                        reinterpret_cast<const unsigned char*>(raw_key.data())),
            0);
}

// S + L encodes the same scalar as S but is not canonical: refused.
TEST(Ed25519Test, RefusesNonCanonicalS) {
  // Uses RFC 8032 TEST 2, whose S half is the last 32 bytes of the signature.
  const Ed25519Vector& v = kRfc8032[1];
  std::array<std::uint8_t, 64> signature;
  ASSERT_TRUE(hex_decode_exact(v.signature_hex, signature));
  // The little-endian bytes of the group order L used in the S + L sum.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  // Byte-wise addition with carry: each sum is at most 255 + 255 + 1 = 511, so the carry is 0 or
  // 1.
  for (std::size_t i = 0; i < 32; ++i) {  // little-endian S += L
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, which is below 2^253, so S + L is below 2^254 and still fits 32 bytes; a final
  // carry would mean the sum was wrong.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_dac_block_ed25519(v.message, hex_encode(signature), v.public_key_hex));
}

struct Ed25519InputCase {
  const char* name;
  std::string chain_hash;
  std::string signature_hex;
  std::string public_key_hex;
  std::string private_key_hex;  // for signing; only its validity is under test here
  bool ok;
};

// TEST 2 with message "r" is the base for the input table and the tests that follow.
const Ed25519Vector& kT2 = kRfc8032[1];

class Ed25519InputTest : public ::testing::TestWithParam<Ed25519InputCase> {};

TEST_P(Ed25519InputTest, LengthAndDigitRules) {
  const Ed25519InputCase& c = GetParam();
  EXPECT_EQ(verify_dac_block_ed25519(c.chain_hash, c.signature_hex, c.public_key_hex), c.ok);
  // Signing must accept or refuse the private key under the same rules, so one flag covers both
  // calls.
  EXPECT_EQ(sign_dac_block_ed25519(c.chain_hash, c.private_key_hex).has_value(), c.ok);
}

// Valid lengths are 128 digits for a signature and 64 for each key; prefix_same_length keeps those
// lengths, so only the digit check can refuse "0x", and swapped_lengths puts a 64-digit value
// where 128 are needed and the reverse.
INSTANTIATE_TEST_SUITE_P(
    Table, Ed25519InputTest,
    ::testing::Values(
        Ed25519InputCase{"valid", "r", kT2.signature_hex, kT2.public_key_hex, kT2.seed_hex, true},
        Ed25519InputCase{"mixed_case", "r",
                         upper(kT2.signature_hex.substr(0, 64)) + kT2.signature_hex.substr(64),
                         upper(kT2.public_key_hex.substr(0, 32)) + kT2.public_key_hex.substr(32),
                         upper(kT2.seed_hex.substr(0, 32)) + kT2.seed_hex.substr(32), true},
        Ed25519InputCase{"empty_chain_hash", "", kT2.signature_hex, kT2.public_key_hex,
                         kT2.seed_hex, false},
        Ed25519InputCase{"empty_keys", "r", "", "", "", false},
        Ed25519InputCase{"odd_length", "r", kT2.signature_hex + "0", kT2.public_key_hex + "0",
                         kT2.seed_hex + "0", false},
        Ed25519InputCase{"one_byte_short", "r", kT2.signature_hex.substr(0, 126),
                         kT2.public_key_hex.substr(0, 62), kT2.seed_hex.substr(0, 62), false},
        Ed25519InputCase{"one_byte_long", "r", kT2.signature_hex + "00", kT2.public_key_hex + "00",
                         kT2.seed_hex + "00", false},
        Ed25519InputCase{"prefix", "r", "0x" + kT2.signature_hex, "0x" + kT2.public_key_hex,
                         "0x" + kT2.seed_hex, false},
        Ed25519InputCase{"prefix_same_length", "r", "0x" + kT2.signature_hex.substr(2),
                         "0x" + kT2.public_key_hex.substr(2), "0x" + kT2.seed_hex.substr(2), false},
        Ed25519InputCase{"blank", "r", " " + kT2.signature_hex.substr(1),
                         kT2.public_key_hex.substr(0, 63) + " ",
                         kT2.seed_hex.substr(0, 30) + " " + kT2.seed_hex.substr(31), false},
        Ed25519InputCase{"non_hex", "r", "g" + kT2.signature_hex.substr(1),
                         "g" + kT2.public_key_hex.substr(1), "g" + kT2.seed_hex.substr(1), false},
        // The 128-digit seed-and-public-key form is not a private key.
        Ed25519InputCase{"swapped_lengths", "r", kT2.public_key_hex, kT2.signature_hex,
                         kT2.seed_hex + kT2.public_key_hex, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ed25519Test, RefusesPublicKeyThatIsNotACurvePoint) {
  // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square mod 2^255 - 19.
  const std::string not_a_point = "02" + std::string(62, '0');
  // A signature that is valid for TEST 2 must still fail once the key does not decode to a point.
  EXPECT_FALSE(verify_dac_block_ed25519("r", kT2.signature_hex, not_a_point));
  EXPECT_EQ(ERR_peek_error(), 0u);  // no stale error left for the next OpenSSL user
}

// Each of the 512 signature bits is flipped on its own and then restored, so every pass tests
// exactly one changed bit.
TEST(Ed25519Test, RefusesEverySingleBitFlip) {
  std::array<std::uint8_t, 64> signature;
  ASSERT_TRUE(hex_decode_exact(kT2.signature_hex, signature));
  for (std::size_t bit = 0; bit < 512; ++bit) {
    // bit / 8 picks the byte and bit % 8 the bit within it: bit 83 flips bit 3 of byte 10.
    signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_dac_block_ed25519("r", hex_encode(signature), kT2.public_key_hex)) << bit;
    signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  // Even after 512 refused signatures no OpenSSL error may remain queued.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Each thread has HMAC contexts of its own; concurrent callers must not see
// each other's state.
TEST(CryptoThreadsTest, ConcurrentCallsAgree) {
  constexpr int kThreads = 4;
  // Each thread counts into its own slot, so no counter is shared between threads.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 300; ++i) {
        // "key-" plus the thread number plus up to 89 'k's runs past 64 bytes, so both padded and
        // hashed keys are used concurrently.
        const std::string key = "key-" + std::to_string(t) + std::string(i % 90, 'k');
        const std::string message = "block-" + std::to_string(i);
        if (hex_of(hmac_sha256(key, message)) != reference_hmac_hex(key, message)) ++mismatches[t];
        // Every 50th pass, 6 times per thread, also signs and verifies with Ed25519.
        if (i % 50 == 0) {
          const auto signature = sign_dac_block_ed25519(message, kT2.seed_hex);
          if (!signature || !verify_dac_block_ed25519(message, *signature, kT2.public_key_hex)) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  // Joining before reading the counters makes every thread's writes visible.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// --- Wycheproof (all cases: the core takes bytes, not only UTF-8 text) ---

std::filesystem::path wycheproof_file(const char* name) {
  // TARVEX_TEST_DATA_DIR comes from the build as a string literal naming the test data directory.
  return std::filesystem::path(TARVEX_TEST_DATA_DIR) / "wycheproof" / name;
}

// Reads a string member; with simdjson exceptions on, a missing or non-string member throws and
// fails the test.
std::string field(simdjson::dom::element object, const char* key) {
  return std::string(std::string_view(object[key]));
}

TEST(WycheproofTest, Ed25519Verify) {
  const std::filesystem::path path = wycheproof_file("ed25519_test.json");
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parser.load(path.string());
  int checked = 0;
  for (simdjson::dom::element group : doc["testGroups"].get_array()) {
    ASSERT_EQ(field(group, "type"), "EddsaVerify");
    ASSERT_EQ(field(group["publicKey"], "curve"), "edwards25519");
    const std::string public_key = field(group["publicKey"], "pk");
    for (simdjson::dom::element test : group["tests"].get_array()) {
      // Wycheproof gives messages as hex, so they are decoded to raw bytes, which may include any
      // byte value.
      const std::string message = unhex(field(test, "msg"));
      const std::string result = field(test, "result");
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      // The block API refuses empty messages, so a file case marked valid with an empty message is
      // expected to fail here.
      const bool expected = result == "valid" && !message.empty();
      EXPECT_EQ(verify_dac_block_ed25519(message, field(test, "sig"), public_key), expected)
          << "tcId " << int64_t(test["tcId"]);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(WycheproofTest, HmacSha256) {
  const std::filesystem::path path = wycheproof_file("hmac_sha256_test.json");
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parser.load(path.string());
  for (simdjson::dom::element group : doc["testGroups"].get_array()) {
    ASSERT_EQ(field(group, "type"), "MacTest");
    // Only groups with full 256-bit tags are checked, since this API produces and verifies whole
    // tags.
    if (int64_t(group["tagSize"]) != 256) continue;  // truncated tags are not this API
    for (simdjson::dom::element test : group["tests"].get_array()) {
      const std::string key = unhex(field(test, "key"));
      const std::string message = unhex(field(test, "msg"));
      const std::string tag = field(test, "tag");
      const std::string result = field(test, "result");
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      const int64_t id = test["tcId"];
      // Raw tag equality must hold exactly for the cases marked valid, independent of the verify
      // wrapper.
      EXPECT_EQ(hex_of(hmac_sha256(key, message)) == tag, result == "valid") << "tcId " << id;
      // The verify wrapper additionally refuses an empty key or message, so such valid cases are
      // expected to fail.
      const bool expected = result == "valid" && !key.empty() && !message.empty();
      EXPECT_EQ(verify_dac_chain_hash(message, tag, key), expected) << "tcId " << id;
    }
  }
}

}  // namespace
}  // namespace tarvex::signatures
