// DirectoryScanner: the source-tree scanner's operations, joining the walker
// (scanner/walker.hpp: which files) and the searcher (scanner/searcher.hpp:
// what their bytes hold).
//
//   collect_files(root)                       -> the ordered list of source files
//   scan_parallel(files)                      -> one ScannedFileResult per readable file
//   scan_parallel_with_regex(files, patterns) -> the same, with the matching lines
//   collect_and_scan(root, patterns or null)  -> the two steps fused
//   scan_each(files, patterns)                -> one slot per entry of files
//   search_text(text, patterns)               -> the matching lines of text in memory
//   select_and_scan(root, options, patterns)  -> the command's selection, each file read
//                                                as soon as its directory is listed
//   select(root, options, patterns or null)   -> the same, or the selection alone
//
// Order of calls: collect_files, then one of the scans with its list; or
// collect_and_scan alone, which reads each file as soon as its directory is
// listed and gives the same result (the engine's scans use it). The scans
// take any explicit list of paths: a caller with a file selection of its own
// builds the list and hands it over. Each call returns nullopt only when the
// caller's keep_going hook asked to stop (ScanControl); every problem with
// the tree or a file only removes entries from the result, silently.
//
// The scans run on the process-wide worker pool (common/pool.hpp) and read
// files as scanner/searcher.hpp describes, each file on one worker, or a file
// larger than the split size in ranges on several; results come back in the
// order of `files`, or of the walk. Returned records own all their data.
//
// Thread safety: the functions keep no state; the scans use the pattern set
// from many threads at once (it is safe for that) and call keep_going only on
// the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/pattern_set.hpp"
#include "scanner/file_selection.hpp"
#include "scanner/searcher.hpp"
#include "scanner/walker.hpp"

namespace tarvex::scanner {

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

class DirectoryScanner {
 public:
  // The walker's collect_files (scanner/walker.hpp).
  [[nodiscard]] static std::optional<std::vector<std::string>> collect_files(
      std::string_view root, const ScanControl& control = {});

  [[nodiscard]] static std::optional<std::vector<ScannedFileResult>> scan_parallel(
      const std::vector<std::string>& files, const ScanControl& control = {});

  [[nodiscard]] static std::optional<std::vector<ScannedFileResult>> scan_parallel_with_regex(
      const std::vector<std::string>& files, const PatternSet& patterns,
      const ScanControl& control = {});

  // scan_parallel_with_regex with one slot per entry of `files`, in their
  // order: nullopt where a file gave no record (not a readable regular file,
  // or not valid UTF-8), so that a caller can tell which file is which even
  // when two paths have the same path text.
  [[nodiscard]] static std::optional<std::vector<std::optional<ScannedFileResult>>> scan_each(
      const std::vector<std::string>& files, const PatternSet& patterns,
      const ScanControl& control = {});

  // The matching lines and line count of `text` held in memory, read as
  // UTF-8 with each invalid sequence replaced by U+FFFD first (the matcher
  // works on valid UTF-8 only), so bytes in another encoding are still
  // searched. The record's file_path is empty.
  [[nodiscard]] static ScannedFileResult search_text(std::string_view text,
                                                     const PatternSet& patterns);

  // collect_files followed by scan_parallel (`patterns` null) or
  // scan_parallel_with_regex, fused: each file is read as soon as its
  // directory is listed. The result is the same as the two steps'.
  [[nodiscard]] static std::optional<std::vector<ScannedFileResult>> collect_and_scan(
      std::string_view root, const PatternSet* patterns, const ScanControl& control = {});

  // The command's file selection (scanner/file_selection.hpp) with each kept
  // file read as soon as its directory is listed: the selection, and one slot
  // per entry of its `files` as scan_each gives them.
  struct SelectedScan {
    TreeSelection selection;
    std::vector<std::optional<ScannedFileResult>> records;
  };
  [[nodiscard]] static std::optional<SelectedScan> select_and_scan(
      const std::string& root, const SelectOptions& options, const PatternSet& patterns,
      const ScanControl& control = {});
  // select_and_scan, or with `patterns` null the selection alone (no
  // records, never stopped).
  [[nodiscard]] static std::optional<SelectedScan> select(const std::string& root,
                                                          const SelectOptions& options,
                                                          const PatternSet* patterns,
                                                          const ScanControl& control = {});
};

}  // namespace tarvex::scanner
