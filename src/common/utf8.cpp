/*
 * Validates UTF-8 in two passes. is_valid_utf8 asks simdjson for a yes or no, and only when the
 * answer is no does validate_utf8 run find_utf8_error. That walk checks the bytes against the
 * well-formed ranges to locate the first bad sequence and the length of its maximal subpart.
 * describe turns the result into a message, and append_utf8 encodes one code point back into
 * bytes.
 */
#include "common/utf8.hpp"

#include <simdjson.h>

namespace tarvex {

std::string Utf8Error::describe() const {
  // A set error_len means a byte broke the sequence; an unset one means the text ended inside it.
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

namespace {
constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width and the allowed range of the second byte (Unicode Table 3-7).
    unsigned width;
    // The default second-byte range is 80..BF. E0 and F0 raise the floor to reject overlong forms,
    // ED lowers the ceiling to exclude surrogates, and F4 lowers it to stop above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and bare continuation bytes start no sequence, so the error is that
      // single byte.
      return Utf8Error{i, 1};
    }
    // Each further byte either extends the maximal subpart, is missing (the
    // text ended: incomplete) or breaks it (error length = bytes so far).
    for (unsigned k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char c = s[i + k];
      // Only the second byte has a narrowed range; later bytes need only the 10xxxxxx form. For E0
      // 80, the byte 0x80 is below 0xA0, so error_len is 1.
      const bool ok = (k == 1) ? (c >= lo && c <= hi) : is_continuation(c);
      if (!ok) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  // Valid text, the common case, costs only the SIMD pass.
  if (is_valid_utf8(bytes)) return std::nullopt;
  return find_utf8_error(bytes);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two bytes cover code points up to 0x7FF: U+00E9 gives 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Four bytes cover code points from 0x10000 up, with three leading bits of c in the lead byte.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace tarvex
