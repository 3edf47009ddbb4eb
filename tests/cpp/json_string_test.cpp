/*
 * Checks that append_json_string appends a quoted JSON string as Python's json.dumps writes it
 * with ensure_ascii=False, and that count_code_points counts every byte that is not a UTF-8
 * continuation byte.
 */
#include "common/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace tarvex {
namespace {

using namespace std::string_literals;

struct JsonStringCase {
  std::string text;
  std::string written;  // as json.dumps(text, ensure_ascii=False) writes it
};

class JsonStringTest : public ::testing::TestWithParam<JsonStringCase> {};

TEST_P(JsonStringTest, WritesWhatPythonsJsonDumpsWrites) {
  // Starting with "x" shows that the string is appended to the output, not written over it.
  std::string out = "x";
  append_json_string(out, GetParam().text);
  EXPECT_EQ(out, "x" + GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(JsonStringCase{"", R"("")"},
                      JsonStringCase{"plain text", R"("plain text")"},
                      JsonStringCase{R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
                      JsonStringCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      JsonStringCase{"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
                      // DEL, U+2028 and other non-ASCII text are written as they are.
                      JsonStringCase{"\x7f\u2028\u00e9\U0001F600", "\"\x7f\u2028\u00e9\U0001F600\""}));

TEST(CountCodePoints, CountsTheBytesThatStartASequence) {
  EXPECT_EQ(count_code_points(""), 0U);
  EXPECT_EQ(count_code_points("abc"), 3U);
  // The text's 10 bytes (2 + 3 + 4 + 1) hold four lead bytes.
  EXPECT_EQ(count_code_points("\u00e9\u2028\U0001F600x"), 4U);
  EXPECT_EQ(count_code_points("\x80\x80"), 0U);  // stray continuation bytes count for nothing
}

}  // namespace
}  // namespace tarvex
