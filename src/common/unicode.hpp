// Unicode helpers over UTF-8 text.
//
// trim_white_space() removes leading and trailing code points that have the
// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); unlike
// Python's str.strip() it keeps U+001C..U+001F. Inner white space stays. The
// result is a view into the argument. Bytes that are not valid UTF-8 count as
// non-space, so trimming stops at them. is_ascii() tells whether a text holds
// only ASCII bytes. Pure functions: safe from any thread.
#pragma once

#include <string_view>

namespace tarvex {

// True for the 25 code points with the White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `text` without its leading and trailing White_Space code points.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// True when every byte of `text` is below 0x80 (vectorised).
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

}  // namespace tarvex
