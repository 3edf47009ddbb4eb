// FileSearcher: reads one file and turns its bytes into a ScannedFileResult.
//
// A searcher belongs to one worker at a time and keeps its read buffer
// between files. summarize() counts lines; search() also finds the lines
// that match the built-in patterns. Both return nullopt when the file is not
// a readable regular file or is not valid UTF-8 (anywhere: a late invalid
// byte drops the findings of earlier pieces too), and when `stop` was raised
// while reading (the caller then drops every result anyway).
//
// Reading: ordinary read(2) calls, never a memory map, at most the size fstat
// reported (a file that shrank is read as far as it goes; growth is ignored).
// Files larger than the chunk size are handled in pieces cut just after a
// "\n", so a line is never split and each piece is whole UTF-8 characters;
// a single line longer than a piece grows the buffer until it fits, and the
// buffer shrinks back after that file.
//
// Finding lines: the whole piece goes through the all-matches database once.
// A line can match on its own only if some match over the piece ends inside
// it, so only those candidate lines are queried one by one. The candidate
// step may propose lines that then do not match on their own (a match that
// spans lines through "\s" or a negated class), but it never misses one.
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
#include <utility>
#include <vector>

#include "common/pattern_set.hpp"
#include "scanner/walker.hpp"

namespace tarvex::scanner {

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

class FileSearcher {
 public:
  // `stop` is polled between pieces; it must outlive the searcher.
  FileSearcher(std::size_t chunk_size, const std::atomic<bool>& stop);

  FileSearcher(FileSearcher&&) noexcept = default;
  FileSearcher& operator=(FileSearcher&&) = delete;

  // `file_path` is the path text the record carries (path_text(path)).
  [[nodiscard]] std::optional<ScannedFileResult> summarize(const std::string& path,
                                                           std::string file_path);
  [[nodiscard]] std::optional<ScannedFileResult> search(const std::string& path,
                                                        std::string file_path,
                                                        const PatternSet& patterns);

 private:
  enum class ReadEnd { complete, failed };

  // Opens `path` as a regular file; returns its descriptor and size, or -1.
  static std::pair<int, std::uint64_t> open_regular(const std::string& path);

  // Feeds the file to on_piece(text) -> bool in pieces cut after "\n";
  // on_piece returning false (invalid text) ends the read as failed.
  template <typename OnPiece>
  ReadEnd read_pieces(int fd, std::uint64_t size, OnPiece&& on_piece);

  void reserve(std::size_t capacity);
  void release_growth() noexcept;

  std::size_t chunk_size_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace tarvex::scanner
