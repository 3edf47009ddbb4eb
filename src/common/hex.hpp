// Hexadecimal text: the form in which keys, signatures and digests cross the
// engine's boundary.
//
// Encoding always writes lower-case digits, high nibble first, with no prefix
// or separator. Decoding accepts upper, lower or mixed case, and nothing but
// whole pairs of the digits 0-9, a-f, A-F: no "0x" prefix, no blanks, no odd
// trailing digit.
//
// Both directions run without a branch or a table index that depends on the
// digits' values, so the same code serves private keys: how long it takes
// tells nothing about the key.
//
// Failures are results: a decode that returns false or nullopt leaves the
// output partly written (callers holding secrets wipe it). Pure functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Writes the 2 * bytes.size() lower-case digits of `bytes` to `out`.
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

// The lower-case hexadecimal text of `bytes`.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes `text` into `out`; true only when `text` is exactly 2 * out.size()
// hex digits. Every digit is examined whatever an earlier one held.
[[nodiscard]] bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) noexcept;

// The bytes of `text`, or nullopt for an odd length or a non-hex character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tarvex
