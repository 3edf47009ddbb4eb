// The detailed scanner's line finder. The fast path (one pass of the
// all-matches database over a whole piece, lines located around match ends)
// must find exactly the lines, pattern sets and line numbers that querying
// every line on its own finds, and count the same line feeds. The file
// reader, which cuts a file into pieces of a small chunk size (growing its
// buffer for long lines) and a file into ranges, must join them into that
// same answer, and give none exactly when the text is not UTF-8. The
// streaming twin of the database, fed the text in small pieces, must match
// what one block-mode call matches.
//
// Input: byte 0 picks the chunk size, bytes 1-3 where the file is split into
// ranges; the rest is the file's text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/utf8.hpp"
#include "matcher/pattern_set.hpp"
#include "scanner/searcher.hpp"

namespace {

using tarvex::scanner::LineViolationMatch;

bool same_lines(const std::vector<LineViolationMatch>& a,
                const std::vector<LineViolationMatch>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.line_content == y.line_content &&
           x.matched_pattern_indices == y.matched_pattern_indices &&
           x.line_number == y.line_number;
  });
}

const tarvex::PatternSet& patterns() {
  static const auto set = [] {
    auto created = tarvex::PatternSet::shared();
    if (!created) {
      std::fprintf(stderr, "no pattern set: %s\n", created.error().c_str());
      std::abort();
    }
    return *created;
  }();
  return *set;
}

// One file for the whole run, rewritten for each input.
int scratch_file() {
  static const int fd = [] {
    const int made = memfd_create("line_finder", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return -1;
  const std::size_t chunk_size = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  const bool utf8 = tarvex::is_valid_utf8(text);

  std::vector<LineViolationMatch> expected;
  if (utf8) {  // the databases read UTF-8 only; the file reader checks first
    const std::size_t newlines =
        tarvex::scanner::find_matching_lines_per_line(text, 1, patterns(), expected);
    FUZZ_CHECK(newlines == tarvex::scanner::count_newlines(text), "per-line count of line feeds");
    std::vector<LineViolationMatch> fast;
    FUZZ_CHECK(tarvex::scanner::find_matching_lines(text, 1, patterns(), fast) == newlines,
               "the fast path counts the same line feeds");
    FUZZ_CHECK(same_lines(fast, expected), "the fast path finds the per-line query's lines");
    FUZZ_CHECK(patterns().match_streaming(text, chunk_size) == patterns().match(text),
               "the streaming database, fed in pieces, matches what the block one does");
  }

  const int fd = scratch_file();
  const auto length = static_cast<ssize_t>(text.size());
  if (ftruncate(fd, 0) != 0 || (length > 0 && pwrite(fd, text.data(), text.size(), 0) != length)) {
    std::abort();
  }
  std::vector<std::uint64_t> cuts = {0, text.size()};
  for (int i = 1; i <= 3; ++i) cuts.push_back(data[i] * text.size() / 255);
  std::sort(cuts.begin(), cuts.end());
  const std::atomic<bool> stop{false};
  tarvex::scanner::FileSearcher searcher(chunk_size, stop);
  std::vector<tarvex::scanner::RangeRead> ranges;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    ranges.push_back(searcher.read_range(fd, cuts[i], cuts[i + 1], text.size(), &patterns()));
  }
  const auto joined = tarvex::scanner::FileSearcher::join_ranges("f", ranges);
  FUZZ_CHECK(joined.has_value() == utf8, "a file yields a record exactly when it is UTF-8");
  if (!joined) return 0;
  FUZZ_CHECK(joined->lines_scanned == tarvex::scanner::count_lines(text),
             "the ranges count the text's lines");
  FUZZ_CHECK(same_lines(joined->violations, expected),
             "the ranges find the per-line query's lines");
  return 0;
}
