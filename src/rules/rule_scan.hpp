// A custom rule set over files: what tarvex.rules reports for each file.
//
// scan_rule_file() reads one file (a regular file, as the built-in scan reads
// it: a file that cannot be read or is not UTF-8 is left unread) and matches
// the set line by line. Each hit is the line White_Space-trimmed, the code
// points the trim took off its start, and each match's columns: 1-based, in
// code points, end exclusive. scan_rule_files() does that for many files on
// the worker pool (common/pool.hpp); scan_rule_paths() first collects the
// source files below each root as the built-in scan's walk does
// (scanner/scan.hpp).
//
// Failures are values: a rule that cannot be evaluated on a line (PCRE2's
// match limit) counts as no match there and the file carries a MatchError
// naming both, the rest of the file and the set still matched; a caller's
// keep_going hook that asks to stop makes the many-file calls return false or
// nullopt.
//
// Thread safety: the set is used from many threads at once (it is safe for
// that); keep_going is called on the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rules/rule_set.hpp"

namespace tarvex::rules {

// What the set found in one file.
struct FileHits {
  struct Hit {
    std::uint64_t line = 0;
    std::uint32_t rule = 0;
    std::string content;  // the line, White_Space-trimmed
    std::vector<std::pair<std::size_t, std::size_t>> columns;
    std::size_t lead = 0;  // code points trimmed off the line's start
  };
  std::string path;
  std::vector<Hit> hits;
  std::vector<MatchError> unevaluated;  // (rule, line) pairs PCRE2 could not evaluate
  bool read = false;                    // false: unreadable or not UTF-8
};

// Reads `file.path` and fills in the rest of `file`.
void scan_rule_file(const RuleSet& set, FileHits& file);

// scan_rule_file for each of `files` on the pool; false when keep_going
// stopped it (files not reached stay as they were).
[[nodiscard]] bool scan_rule_files(const RuleSet& set, std::vector<FileHits>& files,
                                   const std::function<bool()>& keep_going);

// The source files below each of `roots`, in walk order, each scanned;
// nullopt when keep_going stopped it.
[[nodiscard]] std::optional<std::vector<FileHits>> scan_rule_paths(
    const RuleSet& set, const std::vector<std::string>& roots,
    const std::function<bool()>& keep_going);

}  // namespace tarvex::rules
