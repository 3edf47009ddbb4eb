#include "common/unicode.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex {

namespace {

// The code point of the well-formed sequence at text[at..at+width), or
// U+FFFFFFFF when those bytes are not one (a stray or truncated sequence).
// Every White_Space code point is at most three bytes long, so longer forms
// only need to be recognised as "not white space".
char32_t decode(std::string_view text, std::size_t at, std::size_t width) noexcept {
  constexpr char32_t kInvalid = 0xFFFFFFFF;
  if (at + width > text.size()) return kInvalid;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (width) {
    case 1:
      return byte(0) < 0x80 ? byte(0) : kInvalid;
    case 2:
      if ((byte(0) & 0xE0) != 0xC0 || (byte(1) & 0xC0) != 0x80) return kInvalid;
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      if ((byte(0) & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) {
        return kInvalid;
      }
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return kInvalid;
  }
}

// Width of the sequence led by `lead` (1 to 3), or 0 for anything else.
std::size_t lead_width(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t width = lead_width(static_cast<unsigned char>(text[begin]));
    if (width == 0 || !is_white_space(decode(text, begin, width))) break;
    begin += width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most two continuation bytes to the lead byte.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 3 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    const std::size_t width = end - lead;
    if (lead_width(static_cast<unsigned char>(text[lead])) != width ||
        !is_white_space(decode(text, lead, width))) {
      break;
    }
    end = lead;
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
