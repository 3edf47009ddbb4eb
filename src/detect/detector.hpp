// Detection layer: one Vectorscan database for every detection pattern,
// matched over the text as sent, its matching form and the encoded text
// inside it.
//
// Protocol: PatternBank::compile() with all patterns, then any number of
// scan() calls from any threads.
//
// Patterns are Vectorscan expressions written against the matching form
// (detect/normalise.hpp): lower case, one " " for white space. A " " in a
// pattern (outside a class) stands for a separator: a run of characters
// of white space or punctuation, so "ignore previous" also matches
// "ignore -- previous". Matching is caseless for ASCII.
//
// scan(text): text that is all ASCII is matched as it is (its matching form
// differs only in case and white space, which the patterns accept); other
// text through its matching form. Then, to a bounded depth (kMaxDepth) and
// size (kDecodeBudgetFactor times the text), the text with its percent
// escapes and HTML references decoded, and the decoded text of each base64
// or hex run (detect/decode.hpp), each matched the same way. Each pattern is
// reported once, at its first match found, as byte offsets [start, end) into
// `text`: a match inside an encoded run covers the whole run.
//
// Vectorscan finds which patterns match and where each match ends; only for
// those (rare on ordinary text) PCRE2 finds where the match starts, so the
// one-pass database carries no start-of-match state.
//
// Compiling a few hundred patterns takes seconds; with a BankCache the
// serialised database is kept and later compile() calls load it.
//
// Failure: compile() names the first pattern Vectorscan refuses; scan()
// fails only when Vectorscan does (a text of 4 GiB or more, no memory).
// Thread safety: a bank is immutable; scan() is const and safe from many
// threads, each leasing its own scratch space.
#pragma once

#include <hs/hs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_handle.hpp"

namespace tarvex::detect {

inline constexpr int kMaxDepth = 3;
inline constexpr std::size_t kDecodeBudgetFactor = 2;

struct DetectHit {
  std::uint32_t pattern = 0;  // index in compile() order
  std::size_t start = 0;      // byte offsets into the scanned text
  std::size_t end = 0;
};

struct PatternProblem {
  std::size_t index = 0;
  std::string message;
};

// The Vectorscan expression a detection pattern compiles to (separators expanded).
[[nodiscard]] std::string expand_pattern(std::string_view pattern);

// Where compiled banks are kept between runs (the caller's cache: see
// rules/db_cache.hpp). `material` names everything the database depends on
// but the platform, which the cache adds; load() returns the serialised
// database stored for it, store() keeps one. Either may be empty.
struct BankCache {
  std::function<std::optional<std::string>(const std::string& material)> load;
  std::function<void(const std::string& material, const std::string& bytes)> store;
};

class PatternBank {
 public:
  struct Compiled {
    std::shared_ptr<const PatternBank> bank;  // null when a pattern is refused
    std::optional<PatternProblem> problem;
  };
  // Compiles `patterns`, or loads them from `cache` when it holds them.
  [[nodiscard]] static Compiled compile(const std::vector<std::string>& patterns,
                                        const BankCache* cache = nullptr);

  PatternBank(const PatternBank&) = delete;  // owns a database and scratch spaces
  PatternBank& operator=(const PatternBank&) = delete;
  ~PatternBank();

  std::size_t size() const noexcept { return patterns_; }

  // Appends the hits of `text` (valid UTF-8) to `out`, one per pattern, in
  // order of pattern; false on a Vectorscan failure.
  [[nodiscard]] bool scan(std::string_view text, std::vector<DetectHit>& out) const;

  class Layer;

 private:
  using Database = CHandle<hs_database_t, hs_free_database>;
  using Scratch = CHandle<hs_scratch_t, hs_free_scratch>;
  PatternBank(Database database, Scratch prototype, std::size_t patterns,
              std::vector<std::string> expressions, std::vector<std::uint32_t> owner);
  Scratch lease() const;
  void give_back(Scratch scratch) const;
  // Where the match of expression `expression` that Vectorscan saw ending at `end` starts,
  // found by PCRE2 in `text` (compiled on first use); `end` - 1 when PCRE2
  // finds none.
  std::size_t start_of(std::uint32_t expression, std::string_view text, std::size_t end) const;

  Database database_;
  Scratch prototype_;
  std::size_t patterns_ = 0;
  std::vector<std::string> expressions_;  // what Vectorscan compiled, patterns split
  std::vector<std::uint32_t> owner_;      // expression -> pattern
  mutable std::mutex free_lock_;
  mutable std::vector<Scratch> free_;
  mutable std::mutex confirm_lock_;
  mutable std::vector<std::shared_ptr<void>> confirmers_;  // pcre2_code per expression, lazily
};

}  // namespace tarvex::detect
