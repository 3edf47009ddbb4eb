#include "common/unicode.hpp"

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

}  // namespace tarvex
