#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

struct Utf8Case {
  std::string bytes;
  std::size_t valid_up_to;
  int error_len;  // 0: incomplete
};

class Utf8ErrorTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ErrorTest, DescribesFirstErrorLikeAStrictDecoder) {
  const Utf8Case& c = GetParam();
  std::optional<Utf8Error> error = validate_utf8(c.bytes);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->valid_up_to, c.valid_up_to);
  if (c.error_len == 0) {
    EXPECT_FALSE(error->error_len.has_value());
  } else {
    ASSERT_TRUE(error->error_len.has_value());
    EXPECT_EQ(*error->error_len, c.error_len);
  }
}

// Maximal subparts, Unicode Table 3-7 and section 3.9.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ErrorTest,
    ::testing::Values(
        // Bytes that never start a sequence.
        Utf8Case{"\xff", 0, 1}, Utf8Case{"ab\x80", 2, 1}, Utf8Case{"\xc0\x80", 0, 1},
        Utf8Case{"\xc1\xbf", 0, 1}, Utf8Case{"\xf5\x80\x80\x80", 0, 1},
        // Second byte outside the range its lead allows.
        Utf8Case{"\xe0\x80\x80", 0, 1}, Utf8Case{"\xed\xa0\x80", 0, 1},
        Utf8Case{"\xf0\x80\x80\x80", 0, 1}, Utf8Case{"\xf4\x90\x80\x80", 0, 1},
        Utf8Case{"\xc2\x41", 0, 1},
        // Broken later: the subpart counts the bytes that were still right.
        Utf8Case{"x\xe2\x82\x41", 1, 2}, Utf8Case{"\xf0\x9f\x98\x41", 0, 3},
        Utf8Case{"\xf0\x9f\x41", 0, 2},
        // The text ends inside a sequence that could still complete.
        Utf8Case{"ab\xe2\x82", 2, 0}, Utf8Case{"\xf0\x9f\x98", 0, 0}, Utf8Case{"\xc3", 0, 0},
        // Only the first error counts.
        Utf8Case{"ok \xc3\xa9 \xff \xfe", 6, 1}));

TEST(Utf8, ValidTextHasNoError) {
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
        std::string("nul\0inside", 10), std::string(5000, 'a') + "\xf4\x8f\xbf\xbf"}) {
    EXPECT_FALSE(validate_utf8(text).has_value()) << text;
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST(Utf8, ErrorFarIntoALongTextIsLocated) {
  std::string text(100000, 'a');
  text[77777] = '\xc3';
  text[77778] = '(';
  std::optional<Utf8Error> error = validate_utf8(text);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->describe(), "invalid utf-8 sequence of 1 bytes from index 77777");
}

TEST(Utf8, DescribeUsesTheDecoderWording) {
  EXPECT_EQ((Utf8Error{4, 2}).describe(), "invalid utf-8 sequence of 2 bytes from index 4");
  EXPECT_EQ((Utf8Error{9, std::nullopt}).describe(),
            "incomplete utf-8 byte sequence from index 9");
}

}  // namespace
}  // namespace tarvex
