// UTF-8 validation with the decoder's own error description, and the count of
// code points.
//
// validate_utf8() answers "is this valid UTF-8?" with a SIMD validator and
// only on failure walks the bytes again to describe the first error the way a
// strict decoder does: the offset of the first bad sequence and, unless the
// text ends inside it, the length of its maximal subpart (1 to 3 bytes).
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

struct Utf8Error {
  // Bytes before the first invalid sequence; they are valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the maximal subpart of the bad sequence (1 to 3), or nullopt when
  // the text ends inside a sequence that could still have been completed.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of <n> bytes from index <i>" or
  // "incomplete utf-8 byte sequence from index <i>".
  std::string describe() const;
};

// nullopt when `bytes` is valid UTF-8, else the description of the first error.
[[nodiscard]] std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 (the SIMD fast path alone).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The first error of `bytes`, found by a byte-at-a-time walk; nullopt if valid.
// validate_utf8() calls it only after the fast path has failed.
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept;

// Appends the UTF-8 form of code point `c` (at most 0x10FFFF; callers pass
// only code points they decoded or looked up) to `out`.
void append_utf8(std::string& out, char32_t c);

// The number of code points in UTF-8 `text`: the bytes that do not continue a
// sequence (a stray continuation byte counts for nothing).
[[nodiscard]] constexpr std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace tarvex
