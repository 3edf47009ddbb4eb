#include "scanner/searcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tarvex::scanner {

// --- line counting ---

std::size_t count_newlines(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Byte counters in a vector register, folded every 255 blocks before they wrap.
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (n - i >= 16) {
    const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    __m128i counters = zero;
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#elif defined(__ARM_NEON)
  const uint8x16_t newline = vdupq_n_u8('\n');
  while (n - i >= 16) {
    const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    uint8x16_t counters = vdupq_n_u8(0);
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      const uint8x16_t bytes = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + i));
      counters = vsubq_u8(counters, vceqq_u8(bytes, newline));
    }
    count += vaddlvq_u8(counters);
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

std::uint64_t count_lines(std::string_view text) noexcept {
  if (text.empty()) return 0;
  return count_newlines(text) + (text.back() != '\n' ? 1 : 0);
}

// --- matching lines ---

namespace {

// The line [begin, end) of `text`, where text[end] is "\n" or end is the
// text's end, without its terminator's "\r".
std::string_view line_body(std::string_view text, std::size_t begin, std::size_t end) {
  if (end < text.size() && end > begin && text[end - 1] == '\r') --end;
  return text.substr(begin, end - begin);
}

void add_if_matching(std::string_view line, std::uint64_t number, const PatternSet& patterns,
                     std::vector<LineViolationMatch>& out) {
  const PatternMask mask = patterns.match(line);
  if (mask == 0) return;
  out.push_back(LineViolationMatch{std::string(trim_white_space(line)), mask, number});
}

std::size_t find_newline(std::string_view text, std::size_t from) {
  if (from >= text.size()) return text.size();
  const void* hit = std::memchr(text.data() + from, '\n', text.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
}

}  // namespace

std::size_t find_matching_lines_per_line(std::string_view text, std::uint64_t first_line,
                                         const PatternSet& patterns,
                                         std::vector<LineViolationMatch>& out) {
  std::size_t newlines = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = find_newline(text, begin);
    add_if_matching(line_body(text, begin, end), first_line + newlines, patterns, out);
    if (end == text.size()) break;
    ++newlines;
    begin = end + 1;
  }
  return newlines;
}

std::size_t find_matching_lines(std::string_view text, std::uint64_t first_line,
                                const PatternSet& patterns, std::vector<LineViolationMatch>& out) {
  if (text.size() > PatternSet::kMaxBlockLength) {
    return find_matching_lines_per_line(text, first_line, patterns, out);
  }
  // Lines holding the last byte of some match over the whole text, in order.
  struct Candidates {
    std::string_view text;
    std::size_t covered = 0;  // lines before this offset are already candidates or ruled out
    std::vector<std::pair<std::size_t, std::size_t>> lines;
  } found{text, 0, {}};
  patterns.for_each_match_end(text, [&found](unsigned, std::size_t end_offset) {
    if (end_offset == 0 || end_offset - 1 < found.covered) return true;
    // The line holding the match's last byte (a "\n" belongs to the line it ends).
    const std::size_t last = end_offset - 1;
    std::size_t begin = last;
    while (begin > found.covered && found.text[begin - 1] != '\n') --begin;
    const std::size_t end = find_newline(found.text, last);
    found.lines.emplace_back(begin, end);
    found.covered = end + 1;
    return true;
  });

  // Number the candidates by counting "\n" between them, then finish the count.
  std::size_t newlines = 0;
  std::size_t counted_to = 0;
  for (const auto& [begin, end] : found.lines) {
    newlines += count_newlines(text.substr(counted_to, begin - counted_to));
    counted_to = begin;
    add_if_matching(line_body(text, begin, end), first_line + newlines, patterns, out);
  }
  return newlines + count_newlines(text.substr(counted_to));
}

// --- reading files ---

FileSearcher::FileSearcher(std::size_t chunk_size, const std::atomic<bool>& stop)
    : chunk_size_(std::max<std::size_t>(chunk_size, 1)), stop_(&stop) {}

void FileSearcher::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void FileSearcher::release_growth() noexcept {
  if (capacity_ > chunk_size_) {
    buffer_.reset();
    capacity_ = 0;
  }
}

std::pair<int, std::uint64_t> FileSearcher::open_regular(const std::string& path) {
  // O_NONBLOCK: a FIFO or device swapped in after the walk must not block the
  // open; fstat then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {-1, 0};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, static_cast<std::uint64_t>(st.st_size)};
}

template <typename OnPiece>
FileSearcher::ReadEnd FileSearcher::read_pieces(int fd, std::uint64_t size, OnPiece&& on_piece) {
  reserve(chunk_size_);
  std::uint64_t remaining = size;
  std::size_t carried = 0;  // the start of a line, held over from the last read
  for (;;) {
    if (stop_->load(std::memory_order_relaxed)) return ReadEnd::failed;
    if (carried == capacity_) {  // one line fills the buffer: make room for more of it
      auto grown = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
      std::memcpy(grown.get(), buffer_.get(), carried);
      buffer_ = std::move(grown);
      capacity_ *= 2;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, capacity_ - carried));
    const ssize_t got = ::read(fd, buffer_.get() + carried, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::failed;
    }
    const std::size_t filled = carried + static_cast<std::size_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
    if (got == 0 || remaining == 0) {
      return on_piece(std::string_view(buffer_.get(), filled)) ? ReadEnd::complete : ReadEnd::failed;
    }
    // The carried bytes hold no "\n": look for the last one among the new bytes.
    std::size_t cut = filled;
    while (cut > carried && buffer_[cut - 1] != '\n') --cut;
    if (cut == carried) {
      carried = filled;
      continue;
    }
    if (!on_piece(std::string_view(buffer_.get(), cut))) return ReadEnd::failed;
    std::memmove(buffer_.get(), buffer_.get() + cut, filled - cut);
    carried = filled - cut;
  }
}

namespace {
struct FdClose {
  int fd;
  ~FdClose() { ::close(fd); }
};
}  // namespace

std::optional<ScannedFileResult> FileSearcher::summarize(const std::string& path,
                                                         std::string file_path) {
  const auto [fd, size] = open_regular(path);
  if (fd < 0) return std::nullopt;
  FdClose closer{fd};
  ScannedFileResult result{std::move(file_path), {}, 0};
  if (size == 0) return result;
  char last = '\n';  // an empty text has no tail line
  const ReadEnd end = read_pieces(fd, size, [&](std::string_view piece) {
    if (!is_valid_utf8(piece)) return false;
    result.lines_scanned += count_newlines(piece);
    if (!piece.empty()) last = piece.back();
    return true;
  });
  release_growth();
  if (end != ReadEnd::complete) return std::nullopt;
  if (last != '\n') ++result.lines_scanned;
  return result;
}

std::optional<ScannedFileResult> FileSearcher::search(const std::string& path,
                                                      std::string file_path,
                                                      const PatternSet& patterns) {
  const auto [fd, size] = open_regular(path);
  if (fd < 0) return std::nullopt;
  FdClose closer{fd};
  ScannedFileResult result{std::move(file_path), {}, 0};
  if (size == 0) return result;
  char last = '\n';
  const ReadEnd end = read_pieces(fd, size, [&](std::string_view piece) {
    if (!is_valid_utf8(piece)) return false;
    result.lines_scanned +=
        find_matching_lines(piece, result.lines_scanned + 1, patterns, result.violations);
    if (!piece.empty()) last = piece.back();
    return true;
  });
  release_growth();
  if (end != ReadEnd::complete) return std::nullopt;  // earlier findings go with it
  if (last != '\n') ++result.lines_scanned;
  return result;
}

}  // namespace tarvex::scanner
