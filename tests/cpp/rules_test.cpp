// The custom-rule core: the case-folding table the prefilter relies on, and
// the rule-file checker's agreement with the engine's loader.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <set>
#include <string>
#include <utility>

#include "rules/pattern_rewrite.hpp"
#include "rules/rule_file.hpp"
#include "rules/rule_set.hpp"
#include "scanner/rule_loader.hpp"

namespace tarvex::rules {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Every non-ASCII code point that PCRE2's caseless matching pairs with an
// ASCII letter: the prefilter widens exactly these.
TEST(RuleFoldTable, MatchesPcre2OverEveryCodePoint) {
  std::string all;
  std::vector<std::pair<std::size_t, char32_t>> starts;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    starts.emplace_back(all.size(), c);
    append_utf8(all, c);
  }
  int code = 0;
  PCRE2_SIZE at = 0;
  const std::string pattern = "(?i)[a-z]";
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &code, &at, nullptr);
  ASSERT_NE(re, nullptr);
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  std::set<std::pair<char, char32_t>> found;
  for (PCRE2_SIZE offset = 0;
       pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(all.data()), all.size(), offset, 0, md,
                   nullptr) > 0;) {
    const PCRE2_SIZE start = pcre2_get_ovector_pointer(md)[0];
    offset = pcre2_get_ovector_pointer(md)[1];
    auto it = std::lower_bound(starts.begin(), starts.end(), std::make_pair(start, char32_t{0}));
    ASSERT_NE(it, starts.end());
    std::string one;
    append_utf8(one, it->second);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      const std::string single = std::string("(?i)") + letter;
      pcre2_code* l = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(single.data()), single.size(),
                                    PCRE2_UTF | PCRE2_UCP, &code, &at, nullptr);
      if (pcre2_match(l, reinterpret_cast<PCRE2_SPTR>(one.data()), one.size(), 0, 0, md, nullptr) > 0) {
        found.emplace(letter, it->second);
      }
      pcre2_code_free(l);
    }
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  std::set<std::pair<char, char32_t>> table;
  for (const FoldExtra& e : kFoldExtras) table.emplace(e.letter, e.partner);
  EXPECT_EQ(found, table);
}

// (pattern, expected exact form, expected prefilter)
struct RewriteCase {
  const char* pattern;
  const char* exact;
  const char* prefilter;
};

class RewriteTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, GivesTheExactAndWiderForms) {
  const RewrittenPattern got = rewrite_pattern(GetParam().pattern);
  EXPECT_EQ(got.exact, GetParam().exact);
  EXPECT_EQ(got.prefilter, GetParam().prefilter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RewriteTest,
    testing::Values(
        // \s becomes White_Space, inside classes too; \S its complement
        RewriteCase{R"(a\sb)",
                    R"(a[\x{9}-\x{d}\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]b)",
                    R"((?:\x61(?:[\x09-\x0d\x20]|[\x80-\xff]{2,4})\x62))"},
        RewriteCase{R"([\S]x)",
                    R"([\x{0}-\x{8}\x{e}-\x{1f}\x{21}-\x{84}\x{86}-\x{9f}\x{a1}-\x{167f}\x{1681}-\x{1fff}\x{200b}-\x{2027}\x{202a}-\x{202e}\x{2030}-\x{205e}\x{2060}-\x{2fff}\x{3001}-\x{10ffff}]x)",
                    R"((?:(?:[\x00-\x08\x0e-\x1f\x21-\x7f]|[\x80-\xff]{2,4})\x78))"},
        RewriteCase{R"(\Q\s\E)", R"(\Q\s\E)", R"((?:\x5c\x73))"},
        // case folding: ASCII letters with the two non-ASCII partners
        RewriteCase{"(?i)ks", "(?i)ks", R"((?:(?:[\x4b\x6b]|\xe2\x84\xaa)(?:[\x53\x73]|\xc5\xbf)))"},
        // repeats of a class that may take non-ASCII widen to bytes (four per
        // code point); bounds loosen beyond 8 (lower) and 16 (upper)
        RewriteCase{R"(\w{1,4}=)", R"(\w{1,4}=)", R"((?:[\x30-\x39\x41-\x5a\x5f\x61-\x7a\x80-\xff]{1,16}\x3d))"},
        RewriteCase{R"(\w{3,5}=)", R"(\w{3,5}=)", R"((?:[\x30-\x39\x41-\x5a\x5f\x61-\x7a\x80-\xff]{3,}\x3d))"},
        RewriteCase{R"([a-f]{2,4}[0-9a-f]{32}")", R"([a-f]{2,4}[0-9a-f]{32}")", R"((?:(?:[\x61-\x66]){2,4}(?:[\x30-\x39\x61-\x66]){8,}\x22))"},
        // the tail is cut: trailing optional items go, the last keeps its fewest repetitions
        RewriteCase{R"(to[a-z]+[0-9]*)", R"(to[a-z]+[0-9]*)",
                    R"((?:\x74\x6f(?:[\x61-\x7a])))"},
        // three literal code points or more: that run alone, the longest one,
        // through literal groups and zero-width items, within required repeats
        RewriteCase{R"((?i)tok_[a-z]+[0-9]*)", R"((?i)tok_[a-z]+[0-9]*)",
                    R"((?:[\x54\x74][\x4f\x6f](?:[\x4b\x6b]|\xe2\x84\xaa)\x5f))"},
        RewriteCase{R"([a-z]+ab\bc(?:de|fgh)[0-9]+xyz)", R"([a-z]+ab\bc(?:de|fgh)[0-9]+xyz)",
                    R"((?:\x61\x62\x63(?:\x64\x65|\x66\x67\x68)))"},
        RewriteCase{R"(\d+(?:x(?:abc|abcd)y)+)", R"(\d+(?:x(?:abc|abcd)y)+)",
                    R"((?:(?:(?:\x78(?:\x61\x62\x63|\x61\x62\x63\x64)\x79))))"},
        RewriteCase{R"(\d+(?:ab|abc)?z)", R"(\d+(?:ab|abc)?z)",
                    R"((?:[\x30-\x39\x80-\xff]+(?:(?:\x61\x62|\x61\x62\x63))?\x7a))"},
        // "^" starting and "$" ending a branch stay (multi-line, "\r" allowed before "$")
        RewriteCase{R"(^[a-z]+\.[a-z]+$|x\d$y)", R"(^[a-z]+\.[a-z]+$|x\d$y)",
                    R"((?:^(?:[\x61-\x7a])+\x2e(?:[\x61-\x7a])+\x0d?$|\x78(?:[\x30-\x39]|[\x80-\xff]{2,4})\x79))"},
        // other assertions go; look-arounds and back-references widen
        RewriteCase{R"(^\bab$)", R"(^\bab$)", R"((?:^\x61\x62\x0d?$))"},
        RewriteCase{R"(a^\Bb\z)", R"(a^\Bb\z)", R"((?:\x61\x62))"},
        // a look-behind starting a branch becomes its prefix; elsewhere it goes
        RewriteCase{R"((?<=://)[a-z]+:\d|x(?<=x)y)", R"((?<=://)[a-z]+:\d|x(?<=x)y)",
                    R"((?:(?:\x3a\x2f\x2f)|\x78\x79))"},
        RewriteCase{R"((?<=x)(a)\1)", R"((?<=x)(a)\1)", R"((?:(?:\x78)(?:\x61)[\x00-\xff]*))"},
        // a quantifier after "\E", an empty "\Q\E" or a "(?#...)" comment repeats the item
        // before them, as in PCRE2 ("B\E*" is "B*", not "B" then "*")
        RewriteCase{R"(-----B\E*)", R"(-----B\E*)", R"((?:\x2d\x2d\x2d\x2d\x2d))"},
        RewriteCase{R"(B\Q\E{2})", R"(B\Q\E{2})", R"((?:(?:\x42){2}))"},
        RewriteCase{R"(xB(?#c)*y)", R"(xB(?#c)*y)", R"((?:\x78(?:\x42)*\x79))"},
        RewriteCase{R"(\Qab\E\E+c)", R"(\Qab\E\E+c)", R"((?:\x61(?:\x62)+\x63))"},
        RewriteCase{R"((?<=x)\E*a)", R"((?<=x)\E*a)", R"((?:\x61))"},
        // "\E" (or an empty "\Q\E") before a range's end is ignored; "\Q" there quotes it
        RewriteCase{R"([A-\EZ]x)", R"([A-\EZ]x)", R"((?:[\x41-\x5a]\x78))"},
        RewriteCase{R"([0-\Q\E9]x)", R"([0-\Q\E9]x)", R"((?:[\x30-\x39]\x78))"},
        RewriteCase{R"([!-\Q#\E]x)", R"([!-\Q#\E]x)", R"((?:[\x21-\x23]\x78))"},
        // what the prefilter does not model leaves it empty: confirm everything
        RewriteCase{R"((a)(?(1)b|c))", R"((a)(?(1)b|c))", ""}));

// Rule files: valid for the checker exactly when the engine's loader takes them.
TEST(RuleFileCheck, AgreesWithTheLoader) {
  const char* texts[] = {
      "namespace: n\nversion: 1\nrules:\n  - id: A\n    name: a\n    severity: low\n",
      "namespace: n\nversion: 1\nrules:\n",
      "namespace: n\nversion: 1\nrules:\n  - id: A\n    name: a\n",
      "namespace: n\nversion: 1\nrules:\n  - id: A\n    name: a\n    severity: x\n    primitives: [1]\n",
      "namespace: n\nversion: 1\nrules:\n  - id: A\n    name: a\n    severity: x\n    primitives: {action: a}\n",
      "namespace: n\nversion: 1\nrules:\n  - id: 7\n    name: a\n    severity: x\n    other: {deep: [1]}\n",
      "namespace: n\nnamespace: m\nversion: 1\nrules: []\n",
      "a: &x [*x]\n",
      "",
      "- 1\n",
      "namespace: n\nversion: 1\nrules: []\n---\n",
      "namespace: n\nversion: 1\nrules:\n  -\n",
  };
  for (const char* text : texts) {
    const CheckedRuleFile checked = check_rule_file(text);
    const std::optional<scanner::DomainFile> parsed = scanner::parse_domain_file(text);
    ASSERT_EQ(checked.problem.has_value(), !parsed.has_value()) << text;
    if (!parsed) continue;
    ASSERT_EQ(checked.rules.size(), parsed->rules.size()) << text;
    for (std::size_t i = 0; i < parsed->rules.size(); ++i) {
      EXPECT_EQ(checked.rules[i].rule.id, parsed->rules[i].id);
      EXPECT_EQ(checked.rules[i].line, 4u);
    }
  }
}

namespace tarvex::rules {
namespace {

// A syntax error met at the end of the text names the line the text ends on
// (after a final line break, the empty line that follows it), never one past
// it: libyaml counts one more line at the end of a text without that break.
TEST(RuleFileCheck, PlacesAnErrorAtTheEndInsideTheText) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"namespace: n\nversion: 1\nrules: [{id: A", 3},
      {"namespace: n\nversion: 1\nrules: [{id: A\n", 4},
  };
  for (const auto& [text, line] : cases) {
    const CheckedRuleFile checked = check_rule_file(text);
    ASSERT_TRUE(checked.problem.has_value()) << text;
    EXPECT_EQ(checked.problem->line, line) << text;
    EXPECT_NE(checked.problem->reason.find("(line " + std::to_string(line) + ")"), std::string::npos)
        << checked.problem->reason;
  }
}

}  // namespace
}  // namespace tarvex::rules

// A rule's answer does not depend on how much stack its match needs: a long
// subject, where a nested repeat outgrows the JIT's default stack, is answered
// by the same matcher as a short one (the two engines differ on `\z` before an
// invalid UTF-8 sequence).
TEST(RuleSetMatch, LongSubjectsAreAnsweredAsShortOnes) {
  const auto created = RuleSet::compile({"(a|b)*E\\z", "(a|b)*E"}, {});
  ASSERT_NE(created.set, nullptr);
  for (const std::size_t repeats : {1u, 4000u}) {
    std::string subject;
    for (std::size_t i = 0; i < repeats; ++i) subject += "ab";
    subject += "E\xbc";
    std::vector<std::uint32_t> got;
    MatchError error;
    ASSERT_TRUE(created.set->match(subject, got, error)) << error.message;
    EXPECT_EQ(got, std::vector<std::uint32_t>{1}) << repeats << " repeats";
  }
}

// A rule PCRE2 gives up on (its match limit) is named with its line and
// counts as no match there; the other rules and lines are still matched.
TEST(RuleSetMatch, ARuleThatCannotBeEvaluatedIsReportedAndMatchingGoesOn) {
  const auto created = RuleSet::compile({"^(\\w+\\s?)+\\1!$", "wire_money"}, {});
  ASSERT_NE(created.set, nullptr);
  const std::string pathological = std::string(29999, 'a') + "!!";
  const std::string text = "wire_money\n" + pathological + "\nok wire_money\n";

  std::vector<LineMatch> lines;
  MatchError error;
  EXPECT_FALSE(created.set->match_lines(text, lines, error));
  EXPECT_EQ(error.rule, 0u);
  EXPECT_NE(error.message.find("match limit"), std::string::npos) << error.message;

  lines.clear();
  std::vector<MatchError> unevaluated;
  created.set->match_lines(text, lines, unevaluated);
  ASSERT_EQ(unevaluated.size(), 1u);
  EXPECT_EQ(unevaluated[0].rule, 0u);
  EXPECT_EQ(unevaluated[0].line, 2u);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
  for (const LineMatch& m : lines) found.emplace_back(m.line_number, m.rule);
  EXPECT_EQ(found, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 1}, {3, 1}}));

  std::vector<std::uint32_t> rules;
  unevaluated.clear();
  created.set->match("wire_money " + pathological, rules, unevaluated);
  EXPECT_EQ(rules, std::vector<std::uint32_t>{1});
  ASSERT_EQ(unevaluated.size(), 1u);
  EXPECT_EQ(unevaluated[0].rule, 0u);
  EXPECT_EQ(unevaluated[0].line, 0u);
}

}  // namespace
}  // namespace tarvex::rules
