// RuleSet: custom rule patterns compiled as one set, matched exactly.
//
// Protocol: check_pattern() on each pattern (a problem refuses the pattern;
// the set never drops one), then RuleSet::compile() with all of them, then
// any number of match() and match_lines() calls from any threads.
//
// - match(text): which rules match anywhere in `text` (the whole text is the
//   subject: `^` is its start, `$` its end or before a final "\n").
// - match_lines(text): for each line of `text` (the line without its "\n"
//   or "\r\n" is the subject, as in the built-in scan), the rules that match
//   it, with the byte offsets of every match.
//
// How: each rule has two forms (rules/pattern_rewrite.hpp). Vectorscan runs
// the prefilters of all rules over the whole text in one pass per database;
// it may report extra candidates, never misses one. For a payload, each
// candidate rule is then confirmed with PCRE2 on the text; for lines, the line
// holding each reported end is located (and only those lines) and confirmed
// with PCRE2 on that line. Rules without a prefilter are confirmed on every
// subject.
//
// Compilation: rules are split into groups compiled on the scan pool in
// parallel, one database each; with a cache directory, each group's database
// is looked up first and stored after compiling (rules/db_cache.hpp). PCRE2's
// JIT compiles a rule on its first confirmation, so loading a cached set
// costs no JIT time for rules that never come up.
//
// Failure: matching errors (PCRE2's match or depth limits on a pathological
// pattern and text) are reported by result, naming the rule (and the line):
// either the call fails, or (the forms taking a list of errors) the rule
// counts as no match there and the call goes on; nothing is skipped silently. Thread safety: a RuleSet is immutable once compiled;
// every call is const and safe from many threads, each leasing its own
// Vectorscan scratch space and PCRE2 match data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::rules {

// Why a pattern is refused, and where (0-based, in characters).
struct PatternProblem {
  std::string message;
  std::size_t position = 0;
};

// nullopt when `pattern` is usable as a rule pattern: valid UTF-8, not empty,
// accepted by PCRE2 (UTF, UCP) and unable to match the empty string.
[[nodiscard]] std::optional<PatternProblem> check_pattern(std::string_view pattern);

// What compile() did with the cache.
struct CacheReport {
  std::size_t groups = 0;  // databases in the set
  std::size_t loaded = 0;  // of those, read from the cache
  std::string warning;     // the first cache problem met (empty: none)
};

// One line of a text and one rule matching it.
struct LineMatch {
  std::uint64_t line_number = 0;  // 1-based
  std::size_t line_begin = 0;     // offset of the line in the text
  std::size_t line_end = 0;       // offset just past the line's body (before "\r\n" or "\n")
  std::uint32_t rule = 0;         // index of the rule in compile() order
  // Offsets in the text of each match of the rule in the line, in order.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// A rule PCRE2 could not evaluate on a subject (its match or depth limit).
struct MatchError {
  std::uint32_t rule = 0;
  std::string message;
  std::uint64_t line = 0;  // the line (1-based) for match_lines; 0 for match
};

class RuleSet {
 public:
  struct Options {
    std::string cache_directory;  // empty: no cache
    std::size_t group_size = 0;   // rules per database; 0: chosen from the core count
  };
  struct Created {
    std::shared_ptr<const RuleSet> set;                            // null when a pattern is refused
    std::vector<std::pair<std::size_t, PatternProblem>> problems;  // every refused rule, in order
    CacheReport cache;
  };

  // Compiles `patterns` (index i is rule i). Rules compile together; a
  // refused pattern refuses the set, and `problems` lists every refused one.
  [[nodiscard]] static Created compile(const std::vector<std::string>& patterns,
                                       const Options& options);

  RuleSet(const RuleSet&) = delete;  // owns databases and compiled patterns
  RuleSet& operator=(const RuleSet&) = delete;
  ~RuleSet();

  std::size_t size() const noexcept;
  // Whether rule i has a prefilter (else it is confirmed on every subject).
  bool prefiltered(std::size_t rule) const noexcept;

  // Rules matching anywhere in `text`, ascending; false with `error` set on a matching error.
  [[nodiscard]] bool match(std::string_view text, std::vector<std::uint32_t>& rules,
                           MatchError& error) const;

  // Appends the matching (line, rule) pairs of `text`, ordered by line then
  // rule; false with `error` set on a matching error.
  [[nodiscard]] bool match_lines(std::string_view text, std::vector<LineMatch>& out,
                                 MatchError& error) const;

  // The same two, going on past a matching error: each (rule, line) that
  // could not be evaluated is appended to `unevaluated` and counts as no
  // match (the matches a line gave before its error are kept).
  void match(std::string_view text, std::vector<std::uint32_t>& rules,
             std::vector<MatchError>& unevaluated) const;
  void match_lines(std::string_view text, std::vector<LineMatch>& out,
                   std::vector<MatchError>& unevaluated) const;

  class Impl;

 private:
  explicit RuleSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Vectorscan version and CPU features the cache keys on.
[[nodiscard]] std::string platform_signature();

}  // namespace tarvex::rules
