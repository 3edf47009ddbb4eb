// DirectoryScanner: the source-tree scanner's three stateless operations.
//
//   collect_files(root)                       -> the ordered list of source files
//   scan_parallel(files)                      -> one ScannedFileResult per readable file
//   scan_parallel_with_regex(files, patterns) -> the same, with the matching lines
//   collect_and_scan(root, patterns or null)  -> the two steps fused
//
// Order of calls: collect_files, then one of the scans with its list; or
// collect_and_scan alone, which reads each file as soon as its directory is
// listed and gives the same result (the engine's scans use it). Each call
// returns nullopt only when the caller's keep_going hook asked to stop
// (ScanControl); every problem with the tree or a file only removes entries
// from the result, silently.
//
// collect_files returns the files in the order of a depth-first, pre-order
// walk that takes each directory's entries in the order the operating system
// lists them, never following a symbolic link below the root. The listing
// itself runs in parallel on the worker pool, with at most
// kMaxOpenDirectories directory handles open at once whatever the depth; the
// order is read off the finished listing, so it is exactly the sequential
// walk's. A path the system cannot take (too long, NUL byte) names nothing.
// Subtrees whose own path text holds an excluded fragment are skipped: every
// file below them would be dropped by the name filter anyway.
//
// The scans run on the process-wide worker pool (scanner/pool.hpp) and read
// files as scanner/searcher.hpp describes (files over the split size in
// ranges on several workers); results come back in the order of `files`, or
// of the walk. Returned records own all their data.
//
// Thread safety: the functions keep no state; the scans use the pattern set
// from many threads at once (it is safe for that) and call keep_going only on
// the calling thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/pattern_set.hpp"

namespace tarvex::scanner {

// One line of a file that matched at least one built-in pattern.
struct LineViolationMatch {
  std::string line_content;                // the line without terminator, White_Space-trimmed
  PatternMask matched_pattern_indices = 0;  // bit i set when pattern i matched in the line
  std::uint64_t line_number = 0;            // 1-based
};

// One file that could be read as UTF-8 text.
struct ScannedFileResult {
  std::string file_path;                      // path text (lossy UTF-8)
  std::vector<LineViolationMatch> violations;  // ascending line_number; empty for scan_parallel
  std::uint64_t lines_scanned = 0;
};

// Path fragments that exclude a file wherever they occur in its path text.
inline constexpr std::array<std::string_view, 5> EXCLUDED_PATH_FRAGMENTS = {
    ".git", ".tarvex", "node_modules", "__pycache__", "target"};

// Lower-case extensions of the files that are scanned.
inline constexpr std::array<std::string_view, 27> SCANNABLE_EXTENSIONS = {
    "bash", "c",  "cc",   "cpp", "cs", "cxx",   "go", "h",     "hpp",
    "js",   "json", "jsx", "kt",  "kts", "php",  "py", "rb",    "rs",
    "scala", "sh", "swift", "tarvex", "ts", "tsx", "yaml", "yml", "zsh"};

// Most directory handles a collection keeps open at once.
inline constexpr std::size_t kMaxOpenDirectories = 10;
// Largest piece of a file read and searched at once (lines longer grow it).
inline constexpr std::size_t kDefaultChunkSize = std::size_t{1} << 20;
// Files larger than this are read in ranges of this size by several workers.
inline constexpr std::uint64_t kDefaultSplitSize = std::uint64_t{8} << 20;

// How a collection or scan is driven by its caller.
struct ScanControl {
  // Called on the calling thread before the work starts and then every
  // kPollInterval while it waits for the workers; returning false stops the
  // work promptly and makes the operation return nullopt. Empty: never stop.
  std::function<bool()> keep_going;
  // Files larger than this are read in pieces cut at line ends; a single line
  // longer than this grows the buffer to hold it.
  std::size_t chunk_size = kDefaultChunkSize;
  // Files larger than this are split into ranges of this size that different
  // workers read at once, so one huge file does not hold up the scan.
  std::uint64_t split_size = kDefaultSplitSize;
};

// `path` read as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::string_view path);

// True when a regular file with this path text is scanned: no excluded
// fragment anywhere, and the extension of the final component, lower-cased
// by full Unicode rules, is one of SCANNABLE_EXTENSIONS.
[[nodiscard]] bool passes_name_filter(std::string_view path_text);

class DirectoryScanner {
 public:
  [[nodiscard]] static std::optional<std::vector<std::string>> collect_files(
      std::string_view root, const ScanControl& control = {});

  [[nodiscard]] static std::optional<std::vector<ScannedFileResult>> scan_parallel(
      const std::vector<std::string>& files, const ScanControl& control = {});

  [[nodiscard]] static std::optional<std::vector<ScannedFileResult>> scan_parallel_with_regex(
      const std::vector<std::string>& files, const PatternSet& patterns,
      const ScanControl& control = {});

  // collect_files followed by scan_parallel (`patterns` null) or
  // scan_parallel_with_regex, fused: each file is read as soon as its
  // directory is listed. The result is the same as the two steps'.
  [[nodiscard]] static std::optional<std::vector<ScannedFileResult>> collect_and_scan(
      std::string_view root, const PatternSet* patterns, const ScanControl& control = {});
};

}  // namespace tarvex::scanner
