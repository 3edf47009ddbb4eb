// The journal's line format: the writer byte for byte, and the reading rules
// as a table of hand-written lines, checked on every reading path.
#include "ledger/json_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace tarvex::ledger {
namespace {

// Builds an entry with the four strings in field order and is_synced last; it defaults to pending
// so most table rows need only the strings.
DacJournalEntry entry(std::string id, std::string ts, std::string hash, std::string sig,
                      bool synced = false) {
  return DacJournalEntry{std::move(id), std::move(ts), std::move(hash), std::move(sig), synced};
}

// Renders one entry through append_journal_line into a fresh string. The result keeps the writer's
// trailing line feed, which WriteTest expects and the round-trip test strips before reading.
std::string line_of(const DacJournalEntry& e) {
  std::string out;
  append_journal_line(out, e);
  return out;
}

// --- writing ---

struct WriteCase {
  // Returned by the name generator at the instantiation, so it must stay a valid test name:
  // letters, digits and underscores only.
  const char* name;
  DacJournalEntry entry;
  // The whole rendered line, trailing line feed included, so key order, spacing, escapes and the
  // terminator are all pinned by one comparison.
  std::string expected;
};

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, WritesTheCompactFormByteForByte) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(line_of(c.entry), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Format, WriteTest,
    testing::Values(
        WriteCase{"plain", entry("b1", "2026-01-02T03:04:05Z", "ab", "cd"),
                  R"({"entry_id":"b1","timestamp_utc":"2026-01-02T03:04:05Z","chain_hash":"ab","signature":"cd","is_synced":false})"
                  "\n"},
        WriteCase{"synced_and_empty", entry("", "", "", "", true),
                  R"({"entry_id":"","timestamp_utc":"","chain_hash":"","signature":"","is_synced":true})"
                  "\n"},
        WriteCase{"quote_and_backslash", entry("a\"b\\c", "", "", ""),
                  R"({"entry_id":"a\"b\\c","timestamp_utc":"","chain_hash":"","signature":"","is_synced":false})"
                  "\n"},
        WriteCase{"named_controls", entry("\b\t\n\f\r", "", "", ""),
                  R"({"entry_id":"\b\t\n\f\r","timestamp_utc":"","chain_hash":"","signature":"","is_synced":false})"
                  "\n"},
        WriteCase{"other_controls_as_u00xx", entry(std::string("\x00\x01\x0b\x0e\x1f", 5), "", "", ""),
                  R"({"entry_id":"\u0000\u0001\u000b\u000e\u001f","timestamp_utc":"","chain_hash":"","signature":"","is_synced":false})"
                  "\n"},
        WriteCase{"slash_del_and_non_ascii_raw", entry("/\x7f", "é€😀", "", ""),
                  "{\"entry_id\":\"/\x7f\",\"timestamp_utc\":\"é€😀\",\"chain_hash\":\"\","
                  "\"signature\":\"\",\"is_synced\":false}\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Every control byte and the two escaped printables survive the round trip,
// and the writer's own output is always the canonical form.
TEST(WriteTest, EveryByteRoundTripsThroughTheReader) {
  // Collects every byte from 1 to 0x7f, then NUL appended after the loop, then a multi-byte UTF-8
  // tail. One string thus exercises each escape rule and each raw pass-through.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += '\0';
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  // Puts the same bytes in three fields with different prefixes and suffixes, and sets is_synced
  // true. A reader that swapped fields or dropped the flag would fail the equality below.
  const DacJournalEntry original = entry(all, "t" + all, all + "h", "", true);
  const std::string line = line_of(original);
  // The writer must escape every embedded line feed, so the only raw one is the terminator in the
  // last position.
  ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line
  const std::string_view body(line.data(), line.size() - 1);
  // Shows that the writer's output, even with every control byte escaped, is recognized by
  // match_canonical.
  EXPECT_EQ(match_canonical(body), LineKind::kSynced);
  DacJournalEntry back;
  ASSERT_EQ(read_journal_line(body, false, &back), LineKind::kSynced);
  // Equality covers all five fields, so every byte, NUL included, must come back unchanged.
  EXPECT_EQ(back, original);
}

// --- reading ---

struct ReadCase {
  // A journal line without its line feed. It may still carry CR or other trailing blanks, which
  // the reader must accept.
  std::string line;
  LineKind kind;
};

// Canonical pending record, used as the base for rows that append bytes or repeat it.
const std::string kRecord =
    R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})";

// Built at run time because several rows are concatenated, such as the record with a deeply nested
// extra value.
std::vector<ReadCase> read_cases() {
  using K = LineKind;
  // The 5000 brackets nest far deeper than any record needs. Balanced, the extra key is still
  // ignored; with one closing bracket dropped, the whole line is bad JSON and must be rejected.
  std::string deep_open(5000, '[');
  std::string deep_close(5000, ']');
  return {
      // The canonical form, pending and synced, with CR.
      {kRecord, K::kPending},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":true})", K::kSynced},
      {kRecord + "\r", K::kPending},
      // Blanks around the value; any member order; blanks inside.
      {" \t" + kRecord + " \r\r", K::kPending},
      {R"({ "is_synced" : false , "signature":"s","chain_hash":"h","timestamp_utc":"t","entry_id":"e" })", K::kPending},
      // Escapes the writer does not use are still strings.
      {R"({"entry_id":"\u0041\/\u00e9\ud83d\ude00","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kPending},
      {R"({"entry_\u0069d":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kPending},
      // Extra keys are ignored whatever their values.
      {R"({"entry_id":"e","x":null,"timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"y":[1,{"a":[]}]})", K::kPending},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"n":123456789012345678901234567890})", K::kPending},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"n":-1e400})", K::kPending},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"n":"\ud800"})", K::kPending},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"x":1,"x":2})", K::kPending},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"d":)" + deep_open + deep_close + "}", K::kPending},
      // Arrays of the five values in order.
      {R"(["e","t","h","s",false])", K::kPending},
      {R"([ "e" , "t","h","s",true ] )", K::kSynced},
      {R"(["e","t","h","s"])", K::kNotRecord},
      {R"(["e","t","h","s",false,1])", K::kNotRecord},
      {R"([false,"e","t","h","s"])", K::kNotRecord},
      // Missing, repeated or mistyped listed keys.
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s"})", K::kNotRecord},
      {R"({"entry_id":"e","entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"is_synced":false})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":"false"})", K::kNotRecord},
      {R"({"entry_id":1,"timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kNotRecord},
      {R"({"entry_id":null,"timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":0})", K::kNotRecord},
      {R"({"Entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kNotRecord},
      // A listed string that is not Unicode text.
      {R"({"entry_id":"\ud800","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kNotRecord},
      {R"({"entry_id":"\udc00x","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false})", K::kNotRecord},
      // Text after the value, two values, bad JSON anywhere.
      {kRecord + "x", K::kNotRecord},
      {kRecord + kRecord, K::kNotRecord},
      {kRecord + ",", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"x":tru})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"x":01})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"x":1.})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"x":[1,]})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"x":"\x"})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,})", K::kNotRecord},
      {R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":false,"d":)" + deep_open + deep_close.substr(1) + "}", K::kNotRecord},
      {"{\"entry_id\":\"a\tb\",\"timestamp_utc\":\"t\",\"chain_hash\":\"h\",\"signature\":\"s\",\"is_synced\":false}", K::kNotRecord},
      {"{\"entry_id\":\"e\",\"timestamp_utc\":\"t\",\"chain_hash\":\"h\",\"signature\":\"s\",\"is_synced\":false}\x0b", K::kNotRecord},
      // Not UTF-8, NUL bytes, scalars, empty lines.
      {"{\"entry_id\":\"\xff\",\"timestamp_utc\":\"t\",\"chain_hash\":\"h\",\"signature\":\"s\",\"is_synced\":false}", K::kNotRecord},
      {"{\"entry_id\":\"\xed\xa0\x80\",\"timestamp_utc\":\"t\",\"chain_hash\":\"h\",\"signature\":\"s\",\"is_synced\":false}", K::kNotRecord},
      {std::string("\0", 1) + kRecord, K::kNotRecord},
      {"\"e\"", K::kNotRecord},
      {"false", K::kNotRecord},
      {"{}", K::kNotRecord},
      {"[]", K::kNotRecord},
      {"", K::kNotRecord},
      {" \r", K::kNotRecord},
  };
}

// Called by gtest to print a failing parameter. Only the first 100 characters are shown, so the
// rows with 10000 brackets do not flood the output.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.line.substr(0, 100));
}

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, EveryPathGivesTheSameAnswer) {
  const ReadCase& c = GetParam();
  DacJournalEntry found;
  // Reads with an output entry, which fills the fields when the line is a record.
  EXPECT_EQ(read_journal_line(c.line, false, &found), c.kind) << c.line;
  // Passing no entry takes the counting path. Its answer must equal the full read for every row.
  EXPECT_EQ(read_journal_line(c.line, false), c.kind) << c.line;  // counting, no entry
  if (c.kind != LineKind::kNotRecord) {
    // Accepted rows differ only in entry_id, one of them holding decoded escapes, so only
    // non-emptiness is checked there. The other three fields are "t", "h" and "s" in every
    // accepted row.
    EXPECT_EQ(found.entry_id.empty(), false);
    EXPECT_EQ(found.timestamp_utc, "t");
    EXPECT_EQ(found.chain_hash, "h");
    EXPECT_EQ(found.signature, "s");
    // The grammar reader alone agrees (the counting fast path must not
    // change the answer).
    EXPECT_EQ(read_line_by_grammar(c.line, nullptr), c.kind) << c.line;
  } else if (is_valid_utf8(c.line)) {
    // Rejected rows are checked against the grammar reader only when they are valid UTF-8. That
    // reader is held to text, while the rows with bad bytes are judged by read_journal_line alone.
    EXPECT_EQ(read_line_by_grammar(c.line, nullptr), LineKind::kNotRecord) << c.line;
  }
}

// The cases have no name generator, so gtest names them by their position in read_cases.
INSTANTIATE_TEST_SUITE_P(Rules, ReadTest, testing::ValuesIn(read_cases()));

TEST(ReadTest, DecodesEscapesTheWriterDoesNotUse) {
  DacJournalEntry found;
  const std::string line =
      R"(["\u0041\/\u00e9\ud83d\ude00\"","t","h","s",false])";
  ASSERT_EQ(read_journal_line(line, false, &found), LineKind::kPending);
  // Each escape must come out as its UTF-8 bytes, with the surrogate pair combined into one
  // four-byte character.
  EXPECT_EQ(found.entry_id, "A/\xc3\xa9\xf0\x9f\x98\x80\"");
}

TEST(ReadTest, LongLinesAreJudged) {
  // 80 << 10 gives 81920 bytes of 'x'.
  const std::string big(std::size_t{80} << 10, 'x');
  DacJournalEntry found;
  // Puts one run in the signature and one in an ignored key that ends with an escape. The line
  // passes 160 KiB, and the reader must scan long strings both in listed members and in extra
  // ones.
  const std::string record = R"({"entry_id":"e","timestamp_utc":"t","chain_hash":"h","signature":")" +
                             big + R"(","is_synced":false,"pad":")" + big + R"(\/"})";
  ASSERT_EQ(read_journal_line(record, false, &found), LineKind::kPending);
  EXPECT_EQ(found.signature, big);
  // One stray bracket after this long but otherwise valid record makes it not a record, so the
  // tail is judged however long the line is.
  EXPECT_EQ(read_journal_line(record + "]", false), LineKind::kNotRecord);
}

// Canonical lines and random mutations of them: the reader (with and without
// its counting fast path) and the grammar reader alone must agree on every one.
TEST(ReadTest, PathsAgreeOnMutatedLines) {
  // The fixed seed gives the same mutations on every run, so a failing line can be reproduced.
  std::mt19937 random(6);
  // Holds JSON punctuation, escape letters, digits, number characters, one control byte and two
  // high bytes. Inserting or splitting the high bytes can on its own make a line invalid UTF-8.
  const std::string alphabet = "{}[]\",:\\/ \tabfnrtu0123456789eE.-+x\x01\xc3\xa9";
  // The seeds are writer output with escaped quote, backslash, line feed and control byte, synced
  // writer output, the array form, and an object with extra keys and a nested value.
  const std::vector<std::string> seeds = {
      line_of(entry("id\"\\", "2026-12-14T18:43:32Z", "ab\n", "\x01sig")),
      line_of(entry("a", "b", "c", "d", true)),
      R"(["e","t","h","s",false])",
      R"({"entry_id":"e","x":[1.5e3,-0,{"y":null}],"timestamp_utc":"t","chain_hash":"h","signature":"s","is_synced":true})",
  };
  int records = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[round % seeds.size()];
    // Writer output ends in a line feed, which is not part of a line as the reader takes it, so it
    // is stripped before mutating.
    if (line.back() == '\n') line.pop_back();
    // Applies one to three edits per round.
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < edits; ++k) {
      // Ranges over 0 to size inclusive, so an insert can append at the end; a replace or erase at
      // size does nothing.
      const std::size_t at = random() % (line.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          if (at < line.size()) line[at] = c;
          break;
        case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default:
          if (at < line.size()) line.erase(at, 1);
      }
    }
    DacJournalEntry by_reader, by_grammar;
    const LineKind kind = read_journal_line(line, false, &by_reader);
    ASSERT_EQ(read_journal_line(line, false), kind) << line;
    // Invalid UTF-8 must always be rejected by the reader, and such lines skip the grammar
    // comparison.
    if (!is_valid_utf8(line)) {
      ASSERT_EQ(kind, LineKind::kNotRecord) << line;
      continue;
    }
    ASSERT_EQ(read_line_by_grammar(line, &by_grammar), kind) << line;
    if (kind != LineKind::kNotRecord) {
      ++records;
      // For accepted lines, both readers must also fill identical entries, not just agree on the
      // kind.
      EXPECT_EQ(by_reader, by_grammar) << line;
    }
  }
  // Requires that more than 1000 of the 20000 mutated lines still be records, so the agreement
  // covers accepted lines and not only rejections.
  EXPECT_GT(records, 1000);  // the mutations keep a fair share of records
}

}  // namespace
}  // namespace tarvex::ledger
