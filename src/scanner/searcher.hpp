// FileSearcher: reads one file and turns its bytes into a ScannedFileResult.
//
// The searcher knows bytes, lines and matches, and nothing of directories
// (scanner/walker.hpp finds the files; scanner/scan.hpp joins the two).
//
// A searcher belongs to one worker at a time and keeps its read buffer
// between files. read_range() reads the lines that start in a byte range of
// an open file, counting them and, given the pattern set, finding those that
// match; join_ranges() makes a file's record from its ranges. summarize()
// and search() do both for a whole file. A file yields no record when it is
// not a readable regular file or is not valid UTF-8 (anywhere: a late invalid
// byte drops the findings of earlier pieces too), and when `stop` was raised
// while reading (the caller then drops every result anyway).
//
// Reading: ordinary pread(2) calls, never a memory map, at most the size
// fstat reported (a file that shrank is read as far as it goes; growth is
// ignored). A file, or a range of a large file that the caller splits to
// spread it over workers, is handled in pieces of at most the chunk size cut
// just after a "\n", so a line is never split and each piece is whole UTF-8
// characters; a single line longer than a piece grows the buffer until it
// fits, and the buffer shrinks back afterwards.
//
// Finding lines: the whole piece goes through the pattern set's all-matches
// database once (PatternSet::for_each_match_end). Its matches never hold a
// "\n", so a match end inside a line proves that its pattern matches that
// line on its own, and every match within a line is reported: the lines
// holding match ends are exactly the matching lines, with their index sets,
// and no line is queried on its own. Pieces with no match cost that one
// pass plus the line count.
//
// The free functions work on text in memory; tests and the benchmark use them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regular_file.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::scanner {

// One line of a file that matched at least one built-in pattern.
struct LineViolationMatch {
  std::string line_content;                 // the line without terminator, White_Space-trimmed
  PatternMask matched_pattern_indices = 0;  // bit i set when pattern i matched in the line
  std::uint64_t line_number = 0;            // 1-based
  std::uint32_t lead = 0;                   // code points trimmed off the line's start
};

// One file that could be read as UTF-8 text.
struct ScannedFileResult {
  std::string file_path;                       // path text (lossy UTF-8)
  std::vector<LineViolationMatch> violations;  // ascending line_number; empty for a summary
  std::uint64_t lines_scanned = 0;
};

// Largest piece of a file read and searched at once (lines longer grow it).
inline constexpr std::size_t kDefaultChunkSize = std::size_t{1} << 20;

// Number of "\n" bytes in `text` (vectorised).
[[nodiscard]] std::size_t count_newlines(std::string_view text) noexcept;

// Lines of `text` by the line rule: one per "\n", plus one for a non-empty tail.
[[nodiscard]] std::uint64_t count_lines(std::string_view text) noexcept;

// Appends to `out` the matching lines of `text`, which must start at a line
// start; `first_line` is the number of its first line. The fast path
// described above. Returns the number of "\n" in `text`.
std::size_t find_matching_lines(std::string_view text, std::uint64_t first_line,
                                const PatternSet& patterns, std::vector<LineViolationMatch>& out);

// The same result by querying every line on its own: the reference the fast
// path is tested against, and the path for pieces beyond one block-mode call.
std::size_t find_matching_lines_per_line(std::string_view text, std::uint64_t first_line,
                                         const PatternSet& patterns,
                                         std::vector<LineViolationMatch>& out);

// A regular file opened for reading, with the size fstat gave.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// What reading one range of a file gave. A range owns the lines that start
// inside it; they are numbered from 1 at its first line.
struct RangeRead {
  bool complete = false;  // read to its end (no stop, no read error) and valid UTF-8
  std::uint64_t newlines = 0;
  bool has_text = false;  // owns at least one byte
  char last_byte = 0;     // its last owned byte, when it has one
  std::vector<LineViolationMatch> found;
};

class FileSearcher {
 public:
  // `stop` is polled between pieces; it must outlive the searcher.
  FileSearcher(std::size_t chunk_size, const std::atomic<bool>& stop);

  FileSearcher(FileSearcher&&) noexcept = default;
  FileSearcher& operator=(FileSearcher&&) = delete;

  // Opens `path` without blocking (a FIFO or device swapped in after the walk
  // must not hang the scan) and keeps it only if it is a regular file.
  [[nodiscard]] static std::optional<OpenFile> open_regular(const std::string& path);

  // Reads the lines of `fd` that start in [begin, end), reading no byte at
  // or past `size`; counts them and, with `patterns`, finds the matching
  // ones. A file split into consecutive ranges is read exactly once.
  [[nodiscard]] RangeRead read_range(int fd, std::uint64_t begin, std::uint64_t end,
                                     std::uint64_t size, const PatternSet* patterns);

  // The record of a file from its ranges in order (one for a whole file);
  // nullopt when one of them is incomplete.
  [[nodiscard]] static std::optional<ScannedFileResult> join_ranges(std::string file_path,
                                                                    std::vector<RangeRead>& ranges);

  // The whole file read at once: open, read_range over all of it, join.
  // `file_path` is the path text the record carries (path_text(path)).
  [[nodiscard]] std::optional<ScannedFileResult> summarize(const std::string& path,
                                                           std::string file_path);
  [[nodiscard]] std::optional<ScannedFileResult> search(const std::string& path,
                                                        std::string file_path,
                                                        const PatternSet& patterns);

 private:
  [[nodiscard]] std::optional<ScannedFileResult> read_whole(const std::string& path,
                                                            std::string file_path,
                                                            const PatternSet* patterns);
  // The offset of the first line that starts in [begin, end), or nullopt.
  [[nodiscard]] std::optional<std::uint64_t> first_line_start(int fd, std::uint64_t begin,
                                                              std::uint64_t end, bool& failed);
  void grow();
  void release_growth() noexcept;

  std::size_t chunk_size_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace tarvex::scanner
