#include "signatures/batch_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "signatures/signatures.hpp"

namespace tarvex::signatures {
namespace {

// Enough checks to go through the pool, with every kind of failure mixed in
// at known places: the results must stay in the order of the checks.
TEST(VerifyEd25519ManyTest, AgreesWithOneByOneChecksInOrder) {
  const Ed25519KeyPair pair = generate_ed25519_keypair();
  const Ed25519KeyPair other = generate_ed25519_keypair();
  std::vector<std::string> messages;
  std::vector<std::string> signatures;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 200; ++i) {
    std::string message = "chain " + std::to_string(i);
    std::string signature = *sign_dac_block_ed25519(message, pair.private_key_hex);
    switch (i % 5) {
      case 1:  // signed by another key
        signature = *sign_dac_block_ed25519(message, other.private_key_hex);
        break;
      case 2:  // the message changed after signing
        message += "!";
        break;
      case 3:  // not a signature
        signature = signature.substr(0, 127);
        break;
      default:
        break;
    }
    messages.push_back(message);
    signatures.push_back(signature);
    expected.push_back(verify_dac_block_ed25519(message, signature, pair.public_key_hex) ? 1 : 0);
  }
  std::vector<Ed25519Check> checks;
  for (std::size_t i = 0; i < messages.size(); ++i) checks.push_back({messages[i], signatures[i]});
  const std::vector<std::uint8_t> results = verify_ed25519_many(checks, pair.public_key_hex);
  EXPECT_EQ(results, expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 1), 80);
  // Few checks are done inline; a bad public key fails every one.
  EXPECT_EQ(verify_ed25519_many(std::span(checks).first(3), pair.public_key_hex),
            (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(verify_ed25519_many(checks, "zz"), std::vector<std::uint8_t>(checks.size(), 0));
  EXPECT_TRUE(verify_ed25519_many({}, pair.public_key_hex).empty());
}

}  // namespace
}  // namespace tarvex::signatures
