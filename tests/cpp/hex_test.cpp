/*
 * Checks the hex encoder and decoders. Encoding writes two lower-case digits per byte, high nibble
 * first. hex_decode takes either case and refuses any non-digit or an odd length, but gives an
 * empty vector for empty text. hex_decode_exact fills a fixed-size array and succeeds only when
 * the text has exactly two digits per byte of that array.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_encode(bytes_of({})), "");
  EXPECT_EQ(hex_encode(bytes_of({0x00, 0x09, 0x0a, 0x0f, 0x10, 0x9f, 0xa0, 0xff})),
            "00090a0f109fa0ff");
}

// Every byte value encodes as a reference encoder would, and decodes back in
// either case.
TEST(HexTest, EveryByteRoundTripsInBothCases) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  for (int value = 0; value < 256; ++value) {
    // The high nibble gives the first digit and the low nibble the second, so 0x9f becomes "9f".
    const std::string lower{kLower[value >> 4], kLower[value & 15]};
    const std::string upper{kUpper[value >> 4], kUpper[value & 15]};
    const std::vector<std::uint8_t> byte = bytes_of({value});
    EXPECT_EQ(hex_encode(byte), lower);
    EXPECT_EQ(hex_decode(lower), byte) << lower;
    EXPECT_EQ(hex_decode(upper), byte) << upper;
  }
}

// Every character outside 0-9, a-f, A-F is refused wherever it stands,
// including the neighbours of each digit range and bytes with the high bit set.
TEST(HexTest, RefusesEveryNonDigitCharacter) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (int c = 0; c < 256; ++c) {
    // Byte 0 counts as a non-digit too, because the digit string holds no NUL.
    const bool is_digit = digits.find(static_cast<char>(c)) != std::string::npos;
    // Positions 0, 1 and 3 are both halves of the first pair and the last digit.
    for (const std::size_t position : {0, 1, 3}) {
      std::string text = "0a0b";
      text[position] = static_cast<char>(c);
      EXPECT_EQ(hex_decode(text).has_value(), is_digit) << "byte " << c << " at " << position;
    }
  }
}

struct DecodeExactCase {
  const char* name;
  std::string text;
  bool ok;
};

class HexDecodeExactTest : public ::testing::TestWithParam<DecodeExactCase> {};

TEST_P(HexDecodeExactTest, AcceptsOnlyTheExactNumberOfDigitPairs) {
  // A four-byte target needs exactly eight digits, so "prefix_same_length" is refused only for its
  // "x".
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(hex_decode_exact(GetParam().text, out), GetParam().ok);
  // The output is checked only on success.
  if (GetParam().ok) {
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HexDecodeExactTest,
    ::testing::Values(DecodeExactCase{"lower", "deadbeef", true},
                      DecodeExactCase{"upper", "DEADBEEF", true},
                      DecodeExactCase{"mixed", "dEaDbEeF", true},
                      DecodeExactCase{"empty", "", false},
                      DecodeExactCase{"odd", "deadbee", false},
                      DecodeExactCase{"short", "deadbe", false},
                      DecodeExactCase{"long", "deadbeef00", false},
                      DecodeExactCase{"prefix", "0xdeadbeef", false},
                      DecodeExactCase{"prefix_same_length", "0xadbeef", false},
                      DecodeExactCase{"blank", "dead beef", false},
                      DecodeExactCase{"trailing_newline", "deadbee\n", false},
                      DecodeExactCase{"nul", std::string("dead\0eef", 8), false},
                      DecodeExactCase{"g", "deadbeeg", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexTest, DecodeRefusesOddLength) {
  EXPECT_FALSE(hex_decode("abc").has_value());
  // Empty text decodes to an empty vector, unlike hex_decode_exact, which refuses it for a
  // four-byte target.
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace tarvex
