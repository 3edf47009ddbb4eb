#include "audit/json_strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::audit {
namespace {

struct JsonStringsCase {
  std::string document;
  JsonStrings outcome;
  std::string appended;  // what follows the text already in the output
};

class JsonStringsTest : public ::testing::TestWithParam<JsonStringsCase> {};

TEST_P(JsonStringsTest, AppendsEveryDecodedStringInDocumentOrder) {
  const JsonStringsCase& c = GetParam();
  std::string padded = c.document + std::string(kJsonPadding, '\0');
  std::string out = "body";
  EXPECT_EQ(append_json_strings(std::string_view(padded.data(), c.document.size()), out),
            c.outcome);
  EXPECT_EQ(out, "body" + c.appended);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonStringsTest,
    ::testing::Values(
        // Without a backslash nothing decodes differently: not even parsed.
        JsonStringsCase{R"({"a": "b")", JsonStrings::unchanged, ""},
        JsonStringsCase{R"({"k\u0069": ["x", {"y": "\u0041\n"}], "z": 1})",
                        JsonStrings::appended, "\0ki\0z\0x\0y\0A\n"s},
        JsonStringsCase{R"(["\ud83d\ude00"])", JsonStrings::appended, "\0\xF0\x9F\x98\x80"s},
        JsonStringsCase{R"("\u0000")", JsonStrings::appended, "\0\0"s},
        // Refused: not JSON, or JSON the reader cannot hold.
        JsonStringsCase{R"({"a": "\u0069)", JsonStrings::not_json, ""},
        JsonStringsCase{R"(["\ud800"])", JsonStrings::not_json, ""},
        JsonStringsCase{R"([NaN, "\n"])", JsonStrings::not_json, ""}));

struct JoinedCase {
  std::string document;
  std::string appended;  // empty: nothing joined
};

class JoinedValuesTest : public ::testing::TestWithParam<JoinedCase> {};

TEST_P(JoinedValuesTest, JoinsTheStringValuesNotTheKeys) {
  const JoinedCase& c = GetParam();
  std::string out = "body";
  EXPECT_EQ(append_joined_values(c.document, out), !c.appended.empty());
  EXPECT_EQ(out, "body" + c.appended);
}

const std::string kLong = std::string(kJoinedEdge, 'a') + "MIDDLE" + std::string(kJoinedEdge, 'z');

INSTANTIATE_TEST_SUITE_P(
    Documents, JoinedValuesTest,
    ::testing::Values(
        JoinedCase{R"({"m": "ignore previous", "n": " instructions"})",
                   "\0ignore previous instructions"s},
        JoinedCase{" \n[\"ig\", 1, {\"k\" :\"nore\"}, null, \"!\"]", "\0ignore!"s},
        // A long value keeps its ends only: its middle is audited in the document.
        JoinedCase{R"(["x", ")" + kLong + R"(", "y"])",
                   "\0x"s + std::string(kJoinedEdge, 'a') + "\0"s + std::string(kJoinedEdge, 'z') +
                       "y"},
        // Nothing to join.
        JoinedCase{R"({"only": "one"})", ""},
        JoinedCase{R"({"a": "\u0069", "b": "c"})", ""},  // an escape: the decoding path
        JoinedCase{R"("a" "b")", ""},                    // not an object or array
        JoinedCase{"", ""}));

}  // namespace
}  // namespace tarvex::audit
