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

// A matching line's record: the line White_Space-trimmed, and how many code
// points the trim took off its start.
LineViolationMatch matched_line(std::string_view line, PatternMask mask, std::uint64_t number) {
  const std::string_view trimmed = trim_white_space(line);
  const auto lead = static_cast<std::uint32_t>(
      count_code_points(line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()))));
  return LineViolationMatch{std::string(trimmed), mask, number, lead};
}

void add_if_matching(std::string_view line, std::uint64_t number,
                     const PatternSet::Session& patterns, std::vector<LineViolationMatch>& out) {
  const PatternMask mask = patterns.match(line);
  if (mask == 0) return;
  out.push_back(matched_line(line, mask, number));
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
  const PatternSet::Session session(patterns);
  std::size_t newlines = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = find_newline(text, begin);
    add_if_matching(line_body(text, begin, end), first_line + newlines, session, out);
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
  // The reported matches hold no "\n" (nor, as no pattern can end on one,
  // a terminator's "\r"), so each lies inside one line and proves that its
  // pattern matches that line; every match within a line is reported. The
  // lines holding a match end, with the patterns ending there, are thus
  // exactly the matching lines and their index sets.
  struct MatchedLine {
    std::size_t begin, end;  // [begin, end): the line; text[end] is "\n" or the end
    PatternMask mask;
  };
  struct Collector {
    std::string_view text;
    std::vector<MatchedLine> lines;
    bool out_of_order = false;
  } found{text, {}, false};
  patterns.for_each_match_end(text, [&found](unsigned index, std::size_t end_offset) {
    if (end_offset == 0) return true;  // matches are never empty
    const std::size_t last = end_offset - 1;
    const auto bit = static_cast<PatternMask>(1u << index);
    if (!found.lines.empty()) {
      MatchedLine& line = found.lines.back();
      if (last >= line.begin && last <= line.end) {
        line.mask |= bit;
        return true;
      }
      if (last < line.begin) {  // the set promises increasing ends; never trust it blindly
        found.out_of_order = true;
        return false;
      }
    }
    const std::size_t floor = found.lines.empty() ? 0 : found.lines.back().end + 1;
    std::size_t begin = last;
    while (begin > floor && found.text[begin - 1] != '\n') --begin;
    found.lines.push_back({begin, find_newline(found.text, last), bit});
    return true;
  });
  if (found.out_of_order) return find_matching_lines_per_line(text, first_line, patterns, out);

  // Number the lines by counting "\n" between them, then finish the count.
  std::size_t newlines = 0;
  std::size_t counted_to = 0;
  for (const MatchedLine& line : found.lines) {
    newlines += count_newlines(text.substr(counted_to, line.begin - counted_to));
    counted_to = line.begin;
    const std::string_view body = line_body(text, line.begin, line.end);
    out.push_back(matched_line(body, line.mask, first_line + newlines));
  }
  return newlines + count_newlines(text.substr(counted_to));
}

// --- reading files ---

FileSearcher::FileSearcher(std::size_t chunk_size, const std::atomic<bool>& stop)
    : chunk_size_(std::max<std::size_t>(chunk_size, 1)), stop_(&stop) {}

void FileSearcher::grow() {
  const std::size_t capacity = capacity_ == 0 ? chunk_size_ : capacity_ * 2;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (capacity_ != 0) std::memcpy(grown.get(), buffer_.get(), capacity_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void FileSearcher::release_growth() noexcept {
  if (capacity_ > chunk_size_) {
    buffer_.reset();
    capacity_ = 0;
  }
}

std::optional<OpenFile> FileSearcher::open_regular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

namespace {

// pread that retries on EINTR; -1 on error.
ssize_t read_at(int fd, char* into, std::size_t length, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::optional<std::uint64_t> FileSearcher::first_line_start(int fd, std::uint64_t begin,
                                                            std::uint64_t end, bool& failed) {
  if (begin == 0) return 0;
  // A line starts at p when p is 0 or byte p - 1 is "\n": look for the first
  // "\n" in [begin - 1, end - 1).
  if (capacity_ == 0) grow();
  for (std::uint64_t at = begin - 1; at < end - 1;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, end - 1 - at));
    const ssize_t got = read_at(fd, buffer_.get(), want, at);
    if (got < 0) {
      failed = true;
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;  // the file shrank
    const void* hit = std::memchr(buffer_.get(), '\n', static_cast<std::size_t>(got));
    if (hit != nullptr) return at + static_cast<std::uint64_t>(static_cast<const char*>(hit) - buffer_.get()) + 1;
    at += static_cast<std::uint64_t>(got);
  }
  return std::nullopt;
}

RangeRead FileSearcher::read_range(int fd, std::uint64_t begin, std::uint64_t end,
                                   std::uint64_t size, const PatternSet* patterns) {
  struct ReleaseGrowth {
    FileSearcher* searcher;
    ~ReleaseGrowth() { searcher->release_growth(); }
  } release_growth_on_return{this};
  RangeRead out;
  end = std::min(end, size);
  if (begin >= end) {
    out.complete = true;
    return out;
  }
  bool failed = false;
  const std::optional<std::uint64_t> start = first_line_start(fd, begin, end, failed);
  if (failed) return out;
  if (!start) {  // every byte here belongs to a line that started earlier
    out.complete = true;
    return out;
  }
  if (capacity_ == 0) grow();

  // Each piece ends just after a "\n" (or at the end of the text); the
  // carried bytes begin the next line. The range ends with the line that
  // holds byte end - 1: at the first "\n" at or after it.
  auto take_piece = [&](std::string_view piece) {
    if (!is_valid_utf8(piece)) return false;
    out.newlines += patterns ? find_matching_lines(piece, out.newlines + 1, *patterns, out.found)
                             : count_newlines(piece);
    if (!piece.empty()) {
      out.has_text = true;
      out.last_byte = piece.back();
    }
    return true;
  };
  std::uint64_t offset = *start;  // file offset of the next byte to read
  std::size_t carried = 0;        // bytes held over in front of the buffer
  for (;;) {
    if (stop_->load(std::memory_order_relaxed)) return out;
    if (carried == capacity_) grow();  // one line fills the buffer: make room for more of it
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, capacity_ - carried));
    const ssize_t got = want == 0 ? 0 : read_at(fd, buffer_.get() + carried, want, offset);
    if (got < 0) return out;
    const std::uint64_t buffer_offset = offset - carried;  // file offset of buffer_[0]
    const std::size_t filled = carried + static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
    // Where the range ends, if it does among the new bytes: after the first
    // "\n" at or past byte end - 1 (the carried bytes hold no "\n").
    std::optional<std::size_t> range_end;
    if (buffer_offset + filled > end - 1) {
      const std::size_t from = static_cast<std::size_t>(
          std::max<std::uint64_t>(end - 1, buffer_offset + carried) - buffer_offset);
      if (const void* hit = std::memchr(buffer_.get() + from, '\n', filled - from)) {
        range_end = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.get()) + 1;
      }
    }
    if (range_end || got == 0 || offset == size) {  // the last piece of the range or of the text
      out.complete = take_piece(std::string_view(buffer_.get(), range_end.value_or(filled)));
      return out;
    }
    // The carried bytes hold no "\n": look for the last one among the new bytes.
    std::size_t cut = filled;
    while (cut > carried && buffer_[cut - 1] != '\n') --cut;
    if (cut == carried) {
      carried = filled;
      continue;
    }
    if (!take_piece(std::string_view(buffer_.get(), cut))) return out;
    std::memmove(buffer_.get(), buffer_.get() + cut, filled - cut);
    carried = filled - cut;
  }
}

std::optional<ScannedFileResult> FileSearcher::join_ranges(std::string file_path,
                                                           std::vector<RangeRead>& ranges) {
  ScannedFileResult result{std::move(file_path), {}, 0};
  char last = '\n';  // an empty text has no tail line
  for (RangeRead& range : ranges) {
    if (!range.complete) return std::nullopt;
    for (LineViolationMatch& match : range.found) {
      match.line_number += result.lines_scanned;
      result.violations.push_back(std::move(match));
    }
    result.lines_scanned += range.newlines;
    if (range.has_text) last = range.last_byte;
  }
  if (last != '\n') ++result.lines_scanned;
  return result;
}

std::optional<ScannedFileResult> FileSearcher::read_whole(const std::string& path,
                                                          std::string file_path,
                                                          const PatternSet* patterns) {
  std::optional<OpenFile> file = open_regular(path);
  if (!file) return std::nullopt;
  if (file->size == 0) return ScannedFileResult{std::move(file_path), {}, 0};
  std::vector<RangeRead> whole;
  whole.push_back(read_range(file->fd.get(), 0, file->size, file->size, patterns));
  return join_ranges(std::move(file_path), whole);
}

std::optional<ScannedFileResult> FileSearcher::summarize(const std::string& path,
                                                         std::string file_path) {
  return read_whole(path, std::move(file_path), nullptr);
}

std::optional<ScannedFileResult> FileSearcher::search(const std::string& path,
                                                      std::string file_path,
                                                      const PatternSet& patterns) {
  return read_whole(path, std::move(file_path), &patterns);
}

}  // namespace tarvex::scanner
