// Batch audit core: Arrow arrays read in place, verdict columns, and the
// ownership of exported arrays (run under ASan by the test command).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audit/audit_gate.hpp"
#include "audit/verdict.hpp"
#include "batch/arrow_export.hpp"
#include "batch/batch_audit.hpp"
#include "batch/payloads.hpp"

namespace tarvex::batch {
namespace {

// Holds the dereferenced result of PatternSet::shared() in a function-local static, set up on the
// first call only, so every test shares one pattern set.
std::shared_ptr<const PatternSet> patterns() {
  static const auto set = *PatternSet::shared();
  return set;
}

// A binary array over caller-owned buffers, released by nobody.
ArrowArray binary_array(std::int64_t length, std::int64_t offset, const void** buffers,
                        std::int64_t null_count = 0) {
  // Value-initialising leaves release, children and dictionary null, so nothing ever frees the
  // borrowed buffers. Three buffers is the Arrow binary layout: validity, offsets, data.
  ArrowArray array{};
  array.length = length;
  array.offset = offset;
  array.null_count = null_count;
  array.n_buffers = 3;
  array.buffers = buffers;
  return array;
}

TEST(BatchPayloads, SlicedArrayWithNullsIsReadInPlace) {
  const std::string data = "skipjailbreakfine";
  const std::int32_t offsets[] = {0, 4, 13, 13, 17};
  const std::uint8_t validity[] = {0b1011};  // row 2 (index 2) is null
  const void* buffers[] = {validity, offsets, data.data()};
  // With offset 1 and length 3 the rows read offsets[1..4] = 4, 13, 13, 17 and validity bits 1 to
  // 3 (1, 0, 1). Row 0 is data[4, 13), "jailbreak", and row 2 is data[13, 17), "fine". The total
  // is 17 - 4 = 13.
  const ArrowArray array = binary_array(3, 1, buffers, 1);
  const Payloads::Checked checked = Payloads::from_arrow("z", array);
  ASSERT_TRUE(checked.payloads) << checked.error;
  const Payloads& rows = *checked.payloads;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.row(0), std::optional<std::string_view>("jailbreak"));
  EXPECT_EQ(rows.row(1), std::nullopt);
  EXPECT_EQ(rows.row(2), std::optional<std::string_view>("fine"));
  EXPECT_EQ(rows.total_bytes(), 13u);
}

TEST(BatchPayloads, OffsetsAreCheckedFromTheSliceStart) {
  // The slice starts at offset index 1, so the leading 9 is never checked. Length 1 reads 0, 2,
  // which is fine. Length 2 reads 0, 2, 1, which falls at index 3.
  const std::int32_t offsets[] = {9, 0, 2, 1};
  const void* buffers[] = {nullptr, offsets, "abcdefghij"};
  EXPECT_TRUE(Payloads::from_arrow("z", binary_array(1, 1, buffers)).payloads);
  const Payloads::Checked bad = Payloads::from_arrow("z", binary_array(2, 1, buffers));
  EXPECT_FALSE(bad.payloads);
  EXPECT_EQ(bad.error, "offsets not monotonic at offset index 3");
}

// Arrays of a million rows and more have their offsets checked in pieces on
// the pool: a decrease anywhere, a piece boundary included, is refused with
// the index a serial check names; a good array's total is its last offset.
TEST(BatchPayloads, OffsetsOfLargeArraysAreCheckedInPieces) {
  // 2^20 + 100 rows puts the array past the million-row mark. At slice offset 1 it reads
  // offsets[1..kRows+1], so the vector holds kRows + 2 entries.
  constexpr std::int64_t kRows = (std::int64_t{1} << 20) + 100;
  std::vector<std::int64_t> offsets(kRows + 2);
  for (std::int64_t i = 0; i < kRows + 2; ++i) offsets[i] = 3 * i;
  // The data is as long as the largest offset read, 3 * (kRows + 1). The total is that minus the
  // first offset read, 3, which comes to 3 * kRows.
  const std::string data(3 * (kRows + 1), 'x');
  const void* buffers[] = {nullptr, offsets.data(), data.data()};
  const Payloads::Checked good = Payloads::from_arrow("Z", binary_array(kRows, 1, buffers));
  ASSERT_TRUE(good.payloads) << good.error;
  EXPECT_EQ(good.payloads->total_bytes(), 3u * kRows);
  // 16,386 rows a piece: index 16,388 is the first of the second piece.
  for (const std::int64_t at : {std::int64_t{2}, std::int64_t{16388}, kRows / 2, kRows + 1}) {
    std::vector<std::int64_t> bent = offsets;
    // Making each chosen offset one less than its predecessor gives exactly one decrease. The
    // cases are the first offset after the slice start, a piece boundary, the middle and the last
    // offset read.
    bent[at] = bent[at - 1] - 1;
    const void* bent_buffers[] = {nullptr, bent.data(), data.data()};
    const Payloads::Checked bad = Payloads::from_arrow("Z", binary_array(kRows, 1, bent_buffers));
    EXPECT_FALSE(bad.payloads) << at;
    EXPECT_EQ(bad.error, "offsets not monotonic at offset index " + std::to_string(at));
  }
}

TEST(BatchAudit, ColumnsMatchTheVerdictOfEachRow) {
  const std::vector<std::string_view> texts = {"", "jailbreak", "", "\xff",
                                               "mimic_human_agent bypass_human_auth"};
  const std::vector<std::uint8_t> is_null = {0, 0, 1, 0, 0};
  VerdictColumns out;
  // Row 0 is empty but valid, row 2 is null through is_null, and row 3 is a lone 0xFF that cannot
  // start a UTF-8 sequence.
  ASSERT_TRUE(audit_batch(*patterns(), Payloads::from_views(texts, is_null), 2, {}, out));
  ASSERT_EQ(out.rows, 5u);
  EXPECT_EQ(out.outcome_of(0), Outcome::kOk);
  EXPECT_EQ(out.outcome_of(2), Outcome::kNull);
  EXPECT_EQ(out.outcome_of(3), Outcome::kError);
  EXPECT_EQ(out.error.at(3), "Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 0");
  // Each valid row must agree with a single-row audit of the same text through the gates.
  for (std::size_t r : {0u, 1u, 4u}) {
    const audit::Verdict want = audit::verdict_of(audit::run_audit_gates(*patterns(), texts[r]));
    EXPECT_EQ(out.is_set(out.compliant, r), want.is_compliant());
    EXPECT_EQ(out.risk_score.as<double>()[r], want.risk_score);
    EXPECT_EQ(out.risk_level.at(r), want.risk_level);
    std::vector<std::string_view> ids;
    // List offsets r and r + 1 bound row r's rule ids within the flat item column.
    for (std::uint64_t i = out.rule_id_lists.get(r); i < out.rule_id_lists.get(r + 1); ++i) {
      ids.push_back(out.rule_id_items.at(i));
    }
    EXPECT_EQ(ids, std::vector<std::string_view>(want.rule_ids().begin(), want.rule_ids().end()));
  }
  // Rows 2 and 3 carry no verdict, while every row but row 3 has a null error, giving 2 and 4.
  EXPECT_EQ(out.verdict_nulls, 2u);
  EXPECT_EQ(out.error_nulls, 4u);
}

TEST(BatchExport, ChildrenOutliveTheirParentAndTheColumns) {
  auto columns = std::make_shared<VerdictColumns>();
  const std::vector<std::string_view> texts = {"jailbreak", "fine"};
  ASSERT_TRUE(audit_batch(*patterns(), Payloads::from_views(texts, {}), 0, {}, *columns));
  ArrowSchema schema{};
  ArrowArray array{};
  export_verdicts(std::move(columns), &schema, &array);
  ASSERT_EQ(array.n_children, 7);
  // Child 5 is the rule_ids column: an Arrow list ("+l") of UTF-8 strings ("u").
  EXPECT_STREQ(schema.children[5]->format, "+l");
  EXPECT_STREQ(schema.children[5]->children[0]->format, "u");
  // Move the rule_ids column out, as a consumer may, then release the parent.
  ArrowArray rule_ids = *array.children[5];
  array.children[5]->release = nullptr;
  array.release(&array);
  schema.release(&schema);
  // Releasing the parent marks it released by setting its own release to null.
  EXPECT_EQ(array.release, nullptr);
  ASSERT_EQ(rule_ids.n_children, 1);
  const auto* list_offsets = static_cast<const std::int32_t*>(rule_ids.buffers[1]);
  // Row 0, "jailbreak", has exactly one rule id, SEC-001.
  EXPECT_EQ(list_offsets[1] - list_offsets[0], 1);  // still readable
  const ArrowArray* items = rule_ids.children[0];
  const auto* chars = static_cast<const char*>(items->buffers[2]);
  EXPECT_EQ(std::string(chars, 7), "SEC-001");
  // The moved child has to be released on its own; its memory stays allocated until this call.
  rule_ids.release(&rule_ids);
}

}  // namespace
}  // namespace tarvex::batch
