#include "common/unicode.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex {

namespace {

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the character starting at text[i] (valid UTF-8); sets `width`.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& width) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b = s[i];
  if (b < 0x80) {
    width = 1;
    return b;
  }
  width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> width);
  for (std::size_t k = 1; k < width && i + k < text.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  return cp;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t width = 1;
    if (!is_white_space(decode_at(text, begin, width))) break;
    begin += width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t width = 1;
    if (!is_white_space(decode_at(text, start, width))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto load = [p, i](std::size_t k) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(16)), _mm_or_si128(load(32), load(48)));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
#endif
  std::uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace tarvex
