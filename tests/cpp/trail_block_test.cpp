// The trail's block lines: time text, chaining across a group, and a key
// that cannot sign leaving nothing behind.
#include "ledger/trail_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"
#include "signatures/signatures.hpp"

namespace tarvex::ledger {
namespace {

// Each case shows nanoseconds being cut down to microseconds rather than rounded.
// 1'781'530'038'123'456'789 prints .123456 and drops the last 789 ns. -1 ns floors to the last
// microsecond of 1969 instead of going toward zero, which would give the epoch itself.
TEST(TrailBlock, TimeTextIsUtcToTheMicrosecond) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  for (const Case& c : {Case{0, "1970-01-01T00:00:00.000000+00:00"},
                        Case{1'781'530'038'123'456'789, "2026-06-15T13:27:18.123456+00:00"},
                        Case{-1, "1969-12-31T23:59:59.999999+00:00"}}) {
    EXPECT_EQ(trail_time_text(c.ns), c.text) << c.ns;
  }
}

// append_trail_blocks numbers the blocks from the given sequence plus one, so 41 gives 42 and then
// 43. The first block's prev is the value passed in. Every later block's prev is the chain of the
// block written just before it.
TEST(TrailBlock, GroupChainsEachBlockToTheOneBefore) {
  const std::string secret = "block-test-secret";
  const std::string digest_key(32, 'k');
  const std::vector<TrailBlockInput> inputs = {
      {"e1", 0, R"({"a":1})", R"({"a":1})", "payload one"},
      {"e2", 1000, R"({"a":"é\n"})", R"({"a":"é\n"})", "payload two"},
  };
  std::string out = "kept\n";
  const std::vector<TrailBlockWritten> written = append_trail_blocks(
      inputs, 41, std::string(64, '0'), {kTrailHmac, secret, digest_key, true}, out);
  ASSERT_EQ(written.size(), 2u);
  const std::string digest =
      hex_encode(signatures::hmac_sha256(digest_key, "payload one"));
  // The hashed text puts its keys in sorted order with "alg" first. The written line below uses
  // another order, so the test pins both orders separately.
  const std::string covered = R"({"alg":"hmac-sha256","digest":")" + digest +
                              R"(","entry_id":"e1","prev":")" + std::string(64, '0') +
                              R"(","seq":42,"time":"1970-01-01T00:00:00.000000+00:00","verdict":{"a":1}})";
  // The chain is the hex SHA-256 of that exact covered text. Any change to key order, spacing or
  // time format changes every later block's prev.
  EXPECT_EQ(written[0].chain, hex_encode(signatures::sha256_of(covered)));
  EXPECT_EQ(written[0].signature, signatures::sign_dac_chain_hash(written[0].chain, secret));
  const std::string first_line = R"({"seq":42,"entry_id":"e1","time":"1970-01-01T00:00:00.000000+00:00","verdict":{"a":1},"digest":")" +
                                 digest + R"(","prev":")" + std::string(64, '0') +
                                 R"(","alg":"hmac-sha256","chain":")" + written[0].chain +
                                 R"(","sig":")" + written[0].signature + "\"}\n";
  // The blocks are appended to out, not written over it. The 5 bytes of "kept\n" must still come
  // first, followed directly by the first block's line.
  EXPECT_EQ(out.substr(0, 5 + first_line.size()), "kept\n" + first_line);
  // The second block links to the first and is number 43.
  const std::string second = out.substr(5 + first_line.size());
  EXPECT_NE(second.find(R"({"seq":43,)"), std::string::npos);
  EXPECT_NE(second.find(R"("prev":")" + written[0].chain + "\""), std::string::npos);
  EXPECT_NE(second.find(R"("verdict":{"a":"é\n"})"), std::string::npos);

  // Sealed later: "sig" is null.
  std::string unsigned_out;
  // With the last signer field false, the blocks are still chained and returned, but each
  // signature is empty and each line carries "sig":null.
  const auto sealed = append_trail_blocks(inputs, 0, std::string(64, '0'),
                                          {kTrailHmac, secret, digest_key, false}, unsigned_out);
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_TRUE(sealed[0].signature.empty());
  EXPECT_NE(unsigned_out.find(R"("sig":null})"), std::string::npos);
}

// Two signers fail here: an ed25519 key that is not hex, and an hmac signer with an empty secret.
// Each returns no blocks and leaves out exactly as it was, so a failed group writes no partial
// lines.
TEST(TrailBlock, AKeyThatCannotSignWritesNothing) {
  const std::vector<TrailBlockInput> inputs = {{"e1", 0, "{}", "{}", "p"}};
  for (const TrailSigner& signer : {TrailSigner{kTrailEd25519, "not hex", "k", true},
                                    TrailSigner{kTrailHmac, "", "k", true}}) {
    std::string out = "kept";
    EXPECT_TRUE(append_trail_blocks(inputs, 0, std::string(64, '0'), signer, out).empty());
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace tarvex::ledger
