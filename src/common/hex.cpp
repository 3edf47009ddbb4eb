#include "common/hex.hpp"

namespace tarvex {

namespace {

// '0'-'9' for 0-9 and 'a'-'f' for 10-15, by arithmetic alone: the mask is all
// ones when nibble < 10 and takes the distance from 'a' to ':' back off.
constexpr char hex_digit(unsigned nibble) noexcept {
  const unsigned below_ten = (nibble - 10u) >> 8 & 0xffu;  // 0xff when nibble < 10
  return static_cast<char>(nibble + 87u - (below_ten & 39u));
}

// The value of one digit in the low nibble, and 0 in `invalid` (which is
// otherwise left alone) only for a hex digit. Branch-free: compares are done
// by the sign of a subtraction, as libsodium's sodium_hex2bin does.
constexpr unsigned hex_value(unsigned char c, unsigned& invalid) noexcept {
  const unsigned num = c ^ 48u;                                         // '0'-'9' -> 0-9
  const unsigned is_num = (num - 10u) >> 8 & 1u;                        // num < 10
  const unsigned alpha = (c & ~32u) - 55u;                              // 'A'-'F', 'a'-'f' -> 10-15
  const unsigned is_alpha = ((alpha - 10u) ^ (alpha - 16u)) >> 8 & 1u;  // 10 <= alpha < 16
  invalid |= (is_num | is_alpha) ^ 1u;
  return (num & (0u - is_num)) | (alpha & (0u - is_alpha));
}

static_assert(hex_digit(0) == '0' && hex_digit(9) == '9' && hex_digit(10) == 'a' &&
              hex_digit(15) == 'f');

}  // namespace

void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
  for (const std::uint8_t byte : bytes) {
    *out++ = hex_digit(byte >> 4);
    *out++ = hex_digit(byte & 0x0fu);
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string text(2 * bytes.size(), '\0');
  hex_encode_to(bytes, text.data());
  return text;
}

bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() != 2 * out.size()) return false;  // lengths are public
  unsigned invalid = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned high = hex_value(static_cast<unsigned char>(text[2 * i]), invalid);
    const unsigned low = hex_value(static_cast<unsigned char>(text[2 * i + 1]), invalid);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return invalid == 0;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 2);
  if (!hex_decode_exact(text, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tarvex
