// Small Unicode helpers over UTF-8 text.
//
// trim_white_space() strips the characters with the Unicode White_Space
// property from both ends of a valid UTF-8 text and returns a view into it
// (it lives as long as the text). is_ascii() tells whether a text holds only
// ASCII bytes. Pure functions: safe from any thread.
#pragma once

#include <string_view>

namespace tarvex {

// True when `code_point` has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t code_point) noexcept {
  switch (code_point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

// `text` (valid UTF-8) without its leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// True when every byte of `text` is below 0x80 (vectorised).
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

}  // namespace tarvex
