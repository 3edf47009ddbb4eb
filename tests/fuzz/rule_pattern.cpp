// Custom rule patterns: validation, the rewrite and the compiled set.
//
// - A rule set refuses exactly the patterns check_pattern() refuses, with the
//   same message and position; an accepted pattern cannot match the empty
//   string.
// - For the accepted ones, the set's answers equal PCRE2 alone, with the
//   options the rules are documented to use, run on the exact form of each
//   pattern: which rules match the whole subject, and for each line (the line
//   without its "\n" or "\r\n") which rules match it, with the offsets of each
//   successive match. The prefilter may add candidates but must never lose
//   one, and the line locating must put every match on its own line.
// - The exact form differs from the pattern only in what `\s` means: on a
//   subject without U+180E (the one character PCRE2's `\s` takes beyond the
//   Unicode White_Space property), the pattern as written matches the same
//   text at the same offsets.
//
// Input: the patterns (up to four, separated by 0x01), then 0x00, then the
// subject. An input without 0x00 is all pattern, matched against no subject
// other than the pattern's own text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "rules/pattern_rewrite.hpp"
#include "rules/rule_set.hpp"

namespace {

using tarvex::rules::LineMatch;
using tarvex::rules::MatchError;
using tarvex::rules::RuleSet;

constexpr std::size_t kMaxPatterns = 4;
constexpr std::size_t kMaxSubject = 1024;  // bounds the backtracking a pattern can cost

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct DataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// The options a rule pattern is documented to run with: UTF-8 with Unicode
// properties, subjects that may be invalid UTF-8, "\n" as the only newline.
Code compile_reference(std::string_view pattern) {
  static pcre2_compile_context* context = [] {
    pcre2_compile_context* made = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(made, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(made, PCRE2_BSR_UNICODE);
    return made;
  }();
  int code = 0;
  PCRE2_SIZE at = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &at, context));
}

pcre2_match_data* match_data() {
  static std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create(1, nullptr));
  return data.get();
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Every successive match of `code` in `subject` (the next search starts where
// the previous match ended), as offsets shifted by `base`; nullopt when PCRE2
// gives up (match or depth limit).
std::optional<Spans> all_matches(const pcre2_code* code, std::string_view subject, std::size_t base,
                                 bool first_only) {
  Spans spans;
  pcre2_match_data* md = match_data();
  const char* data = subject.data() ? subject.data() : "";
  for (std::size_t offset = 0; offset <= subject.size();) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), offset,
                               PCRE2_NO_JIT, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    spans.emplace_back(base + std::min(ov[0], ov[1]), base + ov[1]);
    if (first_only) break;
    if (ov[1] > offset) {
      offset = ov[1];
    } else {  // an empty match: the next search starts one character on
      ++offset;
      while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) {
        ++offset;
      }
    }
  }
  return spans;
}

struct Line {
  std::size_t begin, end;  // the body, without "\n" or "\r\n"
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) {
      lines.push_back({begin, text.size()});
      break;
    }
    const std::size_t end = nl > begin && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({begin, end});
    begin = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  std::vector<std::string_view> given = split(input.substr(0, zero), '\x01');
  if (given.size() > kMaxPatterns) return -1;
  std::string_view subject =
      zero == std::string_view::npos ? input : input.substr(zero + 1);
  if (subject.size() > kMaxSubject) return -1;

  // Validation: the set refuses exactly what check_pattern() refuses.
  std::vector<std::string> patterns;
  std::vector<std::pair<std::size_t, tarvex::rules::PatternProblem>> refused;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (auto problem = tarvex::rules::check_pattern(given[i])) {
      refused.emplace_back(i, std::move(*problem));
    } else {
      patterns.emplace_back(given[i]);
    }
  }
  if (!refused.empty()) {
    const auto all = RuleSet::compile(std::vector<std::string>(given.begin(), given.end()), {});
    FUZZ_CHECK(all.set == nullptr, "a set with a refused pattern is refused");
    FUZZ_CHECK(all.problems.size() == refused.size(), "the set lists every refused pattern");
    for (std::size_t k = 0; k < refused.size(); ++k) {
      FUZZ_CHECK(all.problems[k].first == refused[k].first &&
                     all.problems[k].second.message == refused[k].second.message &&
                     all.problems[k].second.position == refused[k].second.position,
                 "the set gives check_pattern()'s problem for each refused pattern");
    }
  }
  if (patterns.empty()) return 0;

  const auto created = RuleSet::compile(patterns, {});
  FUZZ_CHECK(created.set != nullptr && created.problems.empty(), "accepted patterns compile as a set");
  const RuleSet& set = *created.set;

  // The references: PCRE2 alone on each exact form, and on the pattern as written.
  std::vector<Code> exact, written;
  for (const std::string& p : patterns) {
    exact.push_back(compile_reference(tarvex::rules::rewrite_pattern(p).exact));
    written.push_back(compile_reference(p));
    FUZZ_CHECK(exact.back() && written.back(), "an accepted pattern and its exact form compile");
    const auto on_empty = all_matches(exact.back().get(), std::string_view(), 0, true);
    FUZZ_CHECK(!on_empty || on_empty->empty(), "an accepted pattern cannot match the empty string");
  }
  const bool has_mongolian_vowel_separator = subject.find("\xE1\xA0\x8E") != std::string_view::npos;

  // The whole subject.
  std::vector<std::uint32_t> expected;
  bool gave_up = false;
  for (std::uint32_t r = 0; r < patterns.size(); ++r) {
    const auto found = all_matches(exact[r].get(), subject, 0, true);
    if (!found) {
      gave_up = true;
      continue;
    }
    if (!found->empty()) expected.push_back(r);
    if (!has_mongolian_vowel_separator) {
      const auto as_written = all_matches(written[r].get(), subject, 0, true);
      FUZZ_CHECK(!as_written || *as_written == *found,
                 "the exact form matches as the pattern does, \\s aside");
    }
  }
  std::vector<std::uint32_t> got;
  MatchError error;
  if (set.match(subject, got, error)) {
    FUZZ_CHECK(gave_up || got == expected, "the set matches the subject as PCRE2 alone does");
  } else {
    FUZZ_CHECK(error.rule < patterns.size() && !error.message.empty(), "a matching error names its rule");
  }

  // Line by line.
  std::vector<LineMatch> expected_lines;
  gave_up = false;
  const std::vector<Line> lines = lines_of(subject);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view body = subject.substr(lines[n].begin, lines[n].end - lines[n].begin);
    for (std::uint32_t r = 0; r < patterns.size(); ++r) {
      const auto found = all_matches(exact[r].get(), body, lines[n].begin, false);
      if (!found) {
        gave_up = true;
        continue;
      }
      if (found->empty()) continue;
      if (!has_mongolian_vowel_separator) {
        const auto as_written = all_matches(written[r].get(), body, lines[n].begin, false);
        FUZZ_CHECK(!as_written || *as_written == *found,
                   "the exact form matches each line as the pattern does, \\s aside");
      }
      LineMatch m;
      m.line_number = n + 1;
      m.line_begin = lines[n].begin;
      m.line_end = lines[n].end;
      m.rule = r;
      m.spans = *found;
      expected_lines.push_back(std::move(m));
    }
  }
  std::vector<LineMatch> got_lines;
  error = {};
  if (set.match_lines(subject, got_lines, error)) {
    if (!gave_up) {
      FUZZ_CHECK(got_lines.size() == expected_lines.size(),
                 "the set finds the (line, rule) pairs PCRE2 alone finds");
      for (std::size_t k = 0; k < got_lines.size(); ++k) {
        const LineMatch& a = got_lines[k];
        const LineMatch& b = expected_lines[k];
        FUZZ_CHECK(a.line_number == b.line_number && a.line_begin == b.line_begin &&
                       a.line_end == b.line_end && a.rule == b.rule,
                   "each (line, rule) pair is the one PCRE2 alone finds, in order");
        FUZZ_CHECK(a.spans == b.spans, "each line's matches are PCRE2's, at the same offsets");
      }
    }
  } else {
    FUZZ_CHECK(error.rule < patterns.size() && !error.message.empty(), "a matching error names its rule");
  }
  return 0;
}
