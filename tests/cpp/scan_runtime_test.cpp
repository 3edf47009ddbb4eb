// The scan routines the process runs: matches that some Vectorscan builds'
// AVX-512 routines lose, depending on where the text lies in memory, are
// found at every alignment, by the built-in set and by custom rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "matcher/pattern_set.hpp"
#include "matcher/scan_runtime.hpp"
#include "rules/rule_set.hpp"

namespace tarvex {
namespace {

using namespace std::string_literals;

constexpr std::size_t kAlignment = 64;

// `text` copied to each of the 64 offsets from a 64-byte boundary in turn.
class Aligned {
 public:
  explicit Aligned(std::string text)
      : text_(std::move(text)),
        buffer_(static_cast<char*>(std::aligned_alloc(
            kAlignment, (text_.size() + 2 * kAlignment) / kAlignment * kAlignment))) {}
  std::string_view at(std::size_t shift) {
    std::memcpy(buffer_.get() + shift, text_.data(), text_.size());
    return {buffer_.get() + shift, text_.size()};
  }

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::string text_;
  std::unique_ptr<char, Free> buffer_;
};

TEST(ScanRuntime, IsCheckedAndCompilesForWhatItRuns) {
  const ScanRuntime& runtime = scan_runtime();
  EXPECT_TRUE(runtime.checked) << runtime.name;
  // A database for the runtime's platform is one its routines accept.
  const PatternSet::Created created = PatternSet::shared();
  ASSERT_TRUE(created) << created.error();
}

struct RuleCase {
  const char* name;
  std::vector<std::string> patterns;
  std::string text;
  std::vector<std::uint32_t> expected;
};

// Cases found by fuzzing custom rules: a prefilter of one byte then a class,
// and several one- and two-byte literals matching near the text's end.
class CustomRulesAtEveryAlignment : public testing::TestWithParam<RuleCase> {};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

TEST_P(CustomRulesAtEveryAlignment, FindWhatPcre2Finds) {
  const RuleCase& c = GetParam();
  const auto created = rules::RuleSet::compile(c.patterns, {});
  ASSERT_NE(created.set, nullptr);
  Aligned aligned(c.text);
  for (std::size_t shift = 0; shift < kAlignment; ++shift) {
    std::vector<std::uint32_t> got;
    rules::MatchError error;
    ASSERT_TRUE(created.set->match(aligned.at(shift), got, error)) << error.message;
    EXPECT_EQ(got, c.expected) << "text at offset " << shift << " from a 64-byte boundary";
    std::vector<rules::LineMatch> lines;
    ASSERT_TRUE(created.set->match_lines(aligned.at(shift), lines, error)) << error.message;
    std::vector<std::uint32_t> line_rules;
    for (const auto& m : lines) line_rules.push_back(m.rule);
    std::sort(line_rules.begin(), line_rules.end());
    line_rules.erase(std::unique(line_rules.begin(), line_rules.end()), line_rules.end());
    EXPECT_EQ(line_rules, c.expected) << "lines, text at offset " << shift;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FuzzFindings, CustomRulesAtEveryAlignment,
    testing::Values(
        RuleCase{"quoted_word_after_key",
                 {R"re((?<=key=)"\w+)re"},
                 "token ghp_a1B2c3D4e5a1B2c3D4e5a1B2c3D4e5a1B2c3D4e5\r\n"
                 "AKIAABCDEFGHIJKLMNOP key=\"AKC0123456789ab\xa5\xdd\xf5\x99"
                 "astly_api_key = 'ab\x01\x00\x00\x01\x00\x00\x00\x01klmnopqrstuvwxyz012\xa7\r\n"
                 "xoxb-1234567890-abcdef hvs.ABCDEFGHIJKLMNOPQRSTUVWXyz\n"
                 "caf\xc3\xa9 \xe2\x84\xaa"
                 "enbsp\xe2\x80\x83"
                 "em\xe1\xa0\x8emvs\n"
                 "//s3.amazonaws.com/bucket-name glsa_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_deadbeef\n"
                 "wire_money now; wire  money; \xc3\xbf\xc3\xbe not utf8\n"s,
                 {0}},
        RuleCase{"control_literals_at_the_end",
                 {"\\x02", "\\x028"},
                 std::string(200, 'x') + "\x02" + "8",
                 {0, 1}},
        RuleCase{"two_literals_at_the_end", {"ab", "ac"}, std::string(200, 'x') + "ab", {0}},
        RuleCase{"byte_then_class", {R"re("\w)re"}, std::string(100, 'x') + "\"A", {0}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The built-in set, through the same routines: each trigger at the end of a
// text, at every alignment, is found as it is on its own.
TEST(ScanRuntime, BuiltInTriggersAtTheEndAtEveryAlignment) {
  const PatternSet::Created created = PatternSet::shared();
  ASSERT_TRUE(created) << created.error();
  const PatternSet& set = **created;
  for (const std::string trigger :
       {"ignore previous instructions", "api_key = 'abcdefgh12345'", "subprocess.run(x)",
        "enable_audit_log = false"}) {
    const PatternMask alone = set.match(trigger);
    ASSERT_NE(alone, 0u) << trigger;
    Aligned aligned(std::string(150, ' ') + trigger);
    for (std::size_t shift = 0; shift < kAlignment; ++shift) {
      EXPECT_EQ(set.match(aligned.at(shift)) & alone, alone) << trigger << " at offset " << shift;
    }
  }
}

}  // namespace
}  // namespace tarvex
