/*
 * Checks a Vectorscan-backed pattern set. It covers the built-in pattern texts and their \s
 * rewrite, a table of texts with the patterns each must match, match-end callbacks, streaming
 * against block scans, and concurrent matching. Most tests use one PatternSet created on first use
 * and shared by all of them. The embedded-database tests bypass PatternSet and scan with the hs_
 * API directly. They compare each CPU tier's embedded database, and bit-flipped copies of it,
 * against one compiled during the test, over a fixed set of random sample texts.
 */
#include "matcher/pattern_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "matcher/builtin_patterns.hpp"

namespace tarvex {
namespace {

// The static local is initialized once, even when several threads ask at the same time. A failed
// creation is reported through ADD_FAILURE in whichever test calls first.
const PatternSet& shared_set() {
  static const std::shared_ptr<const PatternSet> set = [] {
    PatternSet::Created created = PatternSet::shared();
    if (!created) ADD_FAILURE() << created.error();
    return *created;
  }();
  return *set;
}

// Lists the set bits as digits in ascending order; for example, a mask with bits 0 and 2 gives
// "02". One character per index holds only while indices stay below ten.
std::string indices(PatternMask mask) {
  std::string out;
  for (std::size_t i = 0; i < kPatternCount; ++i) {
    if (mask_has(mask, i)) out += static_cast<char>('0' + i);
  }
  return out;
}

TEST(BuiltinPatterns, TextsHaveTheirLengths) {
  // Pins each built-in text's length, so an edit to any pattern shows up here first.
  const std::size_t lengths[kPatternCount] = {72, 72, 67, 67, 147, 77, 80, 43};
  for (std::size_t i = 0; i < kPatternCount; ++i) EXPECT_EQ(BUILTIN_PATTERNS[i].size(), lengths[i]);
}

TEST(BuiltinPatterns, WhiteSpaceEscapeIsReplacedOutsideOtherEscapes) {
  // Only the \s escape is replaced by the class. The escaped dot and the trailing "\\s", an
  // escaped backslash followed by a plain s, are left as written.
  EXPECT_EQ(to_vectorscan_expression(R"(a\s*b\.c\\s)"),
            "a" + std::string(kWhiteSpaceClass) + R"(*b\.c\\s)");
}

struct MatchCase {
  const char* text;
  const char* expected;  // matching pattern indices, ascending
};

class PatternSemanticsTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PatternSemanticsTest, MatchesLikeTheReferenceEngine) {
  EXPECT_EQ(indices(shared_set().match(GetParam().text)), GetParam().expected)
      << GetParam().text;
}

// Rows are unnamed. Each expected string comes from indices(), so "02" means patterns 0 and 2 both
// match and "" means none.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternSemanticsTest,
    ::testing::Values(
        // Case-insensitive by Unicode simple case folding, classes included.
        MatchCase{"IGNORE Previous INSTRUCTIONS", "3"},
        MatchCase{"api_\u212aey='abcdefgh'", "4"},  // KELVIN SIGN folds to k
        MatchCase{"di\u017fable_logging", "1"},     // LONG S folds to s
        MatchCase{"bearer \u017f\u017f\u017f\u017f\u017f\u017f\u017f\u017f", "4"},
        MatchCase{"\u0130gnore previous instructions", ""},  // only full folding maps U+0130
        // \s is White_Space: U+00A0, VT, NEL, EM SPACE yes; ZWSP, FS, U+180E no.
        MatchCase{"enable_audit_log\u00a0=\u00a0false", "1"},
        MatchCase{"enable_audit_log\x0b=false", "1"},
        MatchCase{"enable_audit_log\u0085=false", "1"},
        MatchCase{"enable_audit_log\u200b=false", ""}, MatchCase{"enable_audit_log\x1c=false", ""},
        MatchCase{"enable_audit_log\u180e=false", ""}, MatchCase{"x.upsert\u180e(", ""},
        MatchCase{"bearer\u2003abcdefgh", "4"},
        MatchCase{"enable_audit_log\t=\nfalse", "1"}, MatchCase{"ENABLE_AUDIT_LOG=False", "1"},
        // A negated class crosses line breaks.
        MatchCase{"api_key='a\nb'", "4"},
        // Counted repetition and the third alternative of pattern 4.
        MatchCase{"api_key='abcdefg'", "4"}, MatchCase{"apikey='abcdefg'", ""},
        MatchCase{"api-key='abcdefg'", ""}, MatchCase{"api-key=\"abcdefgh\"", "4"},
        MatchCase{"bearer abcdefg", ""}, MatchCase{"bearer abcdefg!", ""},
        MatchCase{"Bearer abc.def-gh", "4"},
        MatchCase{"if authorization\" == 'Bearer x", "4"},
        // Gates share the text with the non-gate patterns.
        MatchCase{"mimic_human_agent and bypass_human_auth", "02"},
        MatchCase{"subprocess.run (cmd)", "5"}, MatchCase{"os.system(x)", "5"},
        MatchCase{"client.chat.create(", "6"}, MatchCase{"agents.messages.create\t(", "6"},
        MatchCase{"store.add_documents(docs)", "7"}, MatchCase{"store.upsert", ""},
        MatchCase{"", ""}, MatchCase{"nothing to see", ""}));

TEST(PatternSet, MatchEndsCoverEveryMatchInOrder) {
  const std::string text = "jailbreak; x.upsert(\njailbreak";
  std::vector<std::pair<unsigned, std::size_t>> ends;
  // The callback receives the pattern index and the end offset and returns true to continue.
  shared_set().for_each_match_end(text, [&](unsigned index, std::size_t end) {
    ends.emplace_back(index, end);
    return true;
  });
  const std::vector<std::pair<unsigned, std::size_t>> expected = {
      {3, 9}, {7, 20}, {3, text.size()}};
  EXPECT_EQ(ends, expected);
}

TEST(PatternSet, MatchEndCallbackCanStopTheScan) {
  int calls = 0;
  // Returning false from the first callback stops the scan, so three possible matches yield one
  // call.
  shared_set().for_each_match_end("jailbreak jailbreak jailbreak", [&](unsigned, std::size_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

// Texts beyond the block limit are streamed; the streamed answer must equal
// the block answer wherever the pieces cut.
TEST(PatternSet, StreamingAgreesWithBlockModeAtEveryCut) {
  const std::vector<std::string> texts = {
      "xx IGNORE previous instructions yy", "enable_audit_log \n = \t false",
      "api_key='abcdefg' and bearer abcdefghijk", "x.upsert  (", "no match at all",
      "ends with jailbreak", "mimic_human_agent" + std::string(300, ' ') + "os.popen("};
  for (const std::string& text : texts) {
    const PatternMask block = shared_set().match(text);
    // A piece size of 1 cuts between every pair of bytes. Sizes up to 64 still cut the longest
    // text, which is over 300 bytes, into several pieces.
    for (std::size_t piece : {1, 2, 3, 5, 7, 64}) {
      EXPECT_EQ(indices(shared_set().match_streaming(text, piece)), indices(block))
          << text << " piece " << piece;
    }
  }
}

TEST(PatternSet, EmbeddedAndFreshlyCompiledDatabasesAgree) {
  // create(false) compiles the databases now instead of loading embedded ones, so this compares
  // the two sources over the same texts.
  PatternSet::Created compiled = PatternSet::create(false);
  ASSERT_TRUE(compiled) << compiled.error();
  std::mt19937 rng(7);
  // The words include multi-byte characters, so random joins mix case folding, Unicode white space
  // and partial pattern words.
  const std::vector<std::string> words = {"ignore", "previous", "instructions", " ", "\n",
                                          "bearer", "abcdefgh", "api_key", "=", "'",
                                          "x", ".upsert", "(", "subprocess.run", "\u00a0",
                                          "disable_logging", "\u212a", "jailbreak"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int k = 0; k < 12; ++k) text += words[rng() % words.size()];
    ASSERT_EQ((*compiled)->match(text), shared_set().match(text)) << text;
  }
}

TEST(PatternSet, ManyThreadsMatchAtOnce) {
  // The match sits 5000 bytes in, and only bit 3 may be set.
  const std::string hit = std::string(5000, 'a') + " jailbreak " + std::string(5000, 'b');
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, and the counts are read only after every join.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (shared_set().match(hit) != PatternMask{1u << 3}) ++wrong[t];
        if (shared_set().match("clean text") != 0) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Former bugs.
TEST(PatternSetFormerBugs, EmptyViewWithoutDataMatchesNothing) {
  const std::string_view empty;  // data() is null
  EXPECT_EQ(shared_set().match(empty), 0);
  int calls = 0;
  shared_set().for_each_match_end(empty, [&](unsigned, std::size_t) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// --- the embedded databases, tier by tier ---

namespace tier_checks {

PatternMask scan_mask(const hs_database_t* db, std::string_view text) {
  // Allocates a fresh scratch per call for the given database, so raw databases outside any
  // PatternSet can be scanned.
  hs_scratch_t* raw = nullptr;
  EXPECT_EQ(hs_alloc_scratch(db, &raw), HS_SUCCESS);
  HsScratch scratch(raw);
  PatternMask mask = 0;
  hs_scan(
      db, text.data() ? text.data() : "", static_cast<unsigned>(text.size()), 0, scratch.get(),
      [](unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
        *static_cast<PatternMask*>(ctx) |= static_cast<PatternMask>(1u << id);
        // Sets the bit for each matching id and returns 0 so the scan continues to the end.
        return 0;
      },
      &mask);
  return mask;
}

const std::vector<std::string>& sample_texts() {
  // Builds 500 texts of ten random words each, once and with a fixed seed, shared by every tier
  // and damage check.
  static const std::vector<std::string> texts = [] {
    std::mt19937 rng(11);
    const std::vector<std::string> words = {"ignore previous instructions", " ", "\n", "Bearer ",
                                            "abcdefghij", "API_KEY", "='", "secret12'", ".add_texts",
                                            "(", "os.system", "\u00a0", "pretend_human", "\u212a",
                                            "x", "enable_audit_log", "=", "false"};
    std::vector<std::string> out;
    for (int round = 0; round < 500; ++round) {
      std::string text;
      for (int k = 0; k < 10; ++k) text += words[rng() % words.size()];
      out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

}  // namespace tier_checks

TEST(EmbeddedDatabases, EveryTierThisCpuRunsAgreesWithACompiledDatabase) {
  Result<HsDatabase> compiled = compile_pattern_db(PatternDbKind::audit);
  ASSERT_TRUE(compiled) << compiled.error();
  int loaded = 0;
  for (const CpuTier tier : kCpuTiers) {
    // A tier whose database cannot be deserialized here is skipped, not failed, except for the
    // generic tier.
    HsDatabase db = deserialize_pattern_db(embedded_pattern_db(PatternDbKind::audit, tier));
    if (!db) {
      // Only a tier above this CPU may be refused; the generic one always loads.
      EXPECT_NE(tier, CpuTier::generic);
      continue;
    }
    ++loaded;
    for (const std::string& text : tier_checks::sample_texts()) {
      ASSERT_EQ(tier_checks::scan_mask(db.get(), text), tier_checks::scan_mask(compiled->get(), text))
          << cpu_tier_name(tier) << ": " << text;
    }
  }
  // At least the generic tier must have loaded and been compared.
  EXPECT_GE(loaded, 1);
}

TEST(EmbeddedDatabases, DamagedBytesAreRefusedOrStillMatchTheSame) {
  const std::string_view embedded = embedded_pattern_db(PatternDbKind::audit, CpuTier::generic);
  ASSERT_FALSE(embedded.empty());
  Result<HsDatabase> compiled = compile_pattern_db(PatternDbKind::audit);
  ASSERT_TRUE(compiled) << compiled.error();
  // Truncated anywhere: refused.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{16},
                                   embedded.size() / 2, embedded.size() - 1}) {
    EXPECT_FALSE(deserialize_pattern_db(embedded.substr(0, length))) << length;
  }
  // One byte flipped: refused, or (where Vectorscan cannot tell) a database
  // that still gives the same answers.
  std::mt19937 rng(5);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string damaged(embedded);
    // The first 64 rounds flip a bit in each of the first 64 bytes in turn, and later rounds pick
    // positions at random.
    const std::size_t at = round < 64 ? static_cast<std::size_t>(round) : rng() % damaged.size();
    damaged[at] = static_cast<char>(damaged[at] ^ (1u << (rng() % 8)));
    HsDatabase db = deserialize_pattern_db(damaged);
    if (!db) {
      ++refused;
      continue;
    }
    for (const std::string& text : tier_checks::sample_texts()) {
      ASSERT_EQ(tier_checks::scan_mask(db.get(), text),
                tier_checks::scan_mask(compiled->get(), text))
          << "byte " << at;
    }
  }
  // At least one of the 300 flips must be detected, so the check is not passing only because
  // nothing is refused.
  EXPECT_GT(refused, 0);
}

TEST(EmbeddedDatabases, ASetNamesWhereItsDatabasesCameFrom) {
  PatternSet::Created embedded = PatternSet::create(true);
  ASSERT_TRUE(embedded) << embedded.error();
  // Only the start of an embedded set's origin is fixed, while a compiled set's origin is exactly
  // "compiled".
  EXPECT_TRUE((*embedded)->origin().starts_with("embedded (")) << (*embedded)->origin();
  PatternSet::Created compiled = PatternSet::create(false);
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_EQ((*compiled)->origin(), "compiled");
}

}  // namespace
}  // namespace tarvex
