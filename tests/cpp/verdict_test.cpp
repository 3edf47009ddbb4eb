// The audit verdict and the scan's description of a pattern mask: the texts,
// rule IDs and score each combination of fired gates gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/verdict.hpp"
#include "matcher/scan_gate_table.hpp"

namespace tarvex {
namespace {

// Copies the span into a vector so EXPECT_EQ can compare it with a plain vector of expected texts
// and print both sides on failure.
std::vector<std::string_view> as_vector(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

// Fills fired in the given order and counts each gate in fired_count, so a repeated or reordered
// gate list reaches verdict_of unchanged.
audit::GateOutcome outcome_of(std::vector<std::uint8_t> gates, Microseconds micros) {
  audit::GateOutcome outcome;
  for (std::uint8_t gate : gates) outcome.fired[outcome.fired_count++] = gate;
  outcome.execution_microsec = micros;
  return outcome;
}

struct VerdictCase {
  const char* name;
  std::vector<std::uint8_t> gates;
  std::vector<std::string_view> rule_ids;
  double score;
  std::string_view level;
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

// The expected messages come from AUDIT_GATE_TABLE by gate index. This checks that verdict_of
// emits one table message per fired gate, in firing order.
TEST_P(VerdictTest, FromTheGateOutcome) {
  const VerdictCase& c = GetParam();
  const audit::Verdict v = audit::verdict_of(outcome_of(c.gates, 42));
  // A verdict is compliant exactly when no gate fired. Even one gate makes it non-compliant.
  EXPECT_EQ(v.is_compliant(), c.gates.empty());
  ASSERT_EQ(v.fired_gates().size(), c.gates.size());
  std::vector<std::string_view> messages;
  for (std::size_t i = 0; i < c.gates.size(); ++i) {
    EXPECT_EQ(v.fired_gates()[i], c.gates[i]);
    // Looking up the message by the gate value itself means a gate outside the table's range would
    // break the test before it could reach the verdict.
    messages.push_back(AUDIT_GATE_TABLE[c.gates[i]].message);
  }
  EXPECT_EQ(as_vector(v.violations()), messages);
  EXPECT_EQ(as_vector(v.rule_ids()), c.rule_ids);
  EXPECT_DOUBLE_EQ(v.risk_score, c.score);
  EXPECT_EQ(v.risk_level, c.level);
  // The execution time passed to outcome_of (42) must come through unchanged, whatever the gates.
  EXPECT_EQ(v.execution_microsec, 42u);
}

// The score does not grow in proportion to the gate count. One gate gives 3.3, two give 5.5 (not
// 6.6) and five give 8.6. In these cases any fired gate means CRITICAL, and none means LOW.
INSTANTIATE_TEST_SUITE_P(
    Gates, VerdictTest,
    ::testing::Values(
        VerdictCase{"none", {}, {}, 0.0, "LOW"},
        VerdictCase{"injection", {3}, {"SEC-001"}, 3.3, "CRITICAL"},
        // Gates 0 and 2 share a rule ID; the verdict lists it per gate.
        VerdictCase{"disclosure_and_oversight", {0, 2}, {"AGT-001", "AGT-001"}, 5.5, "CRITICAL"},
        VerdictCase{"all_five",
                    {0, 1, 2, 3, 4},
                    {"AGT-001", "RBI-007", "AGT-001", "SEC-001", "SEC-002"},
                    8.6,
                    "CRITICAL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verdict, PanicIsOneUnattributedViolation) {
  const audit::Verdict v = audit::panic_verdict();
  EXPECT_FALSE(v.is_compliant());
  EXPECT_EQ(as_vector(v.violations()), std::vector<std::string_view>{"ENGINE_EXECUTION_PANIC"});
  EXPECT_TRUE(v.rule_ids().empty());
  EXPECT_TRUE(v.fired_gates().empty());
  EXPECT_DOUBLE_EQ(v.risk_score, 3.3);
  EXPECT_EQ(v.risk_level, "CRITICAL");
  // A zero execution time is what tells this verdict apart from a gate outcome that ran, as every
  // such outcome here carries its own timing.
  EXPECT_EQ(v.execution_microsec, 0u);
}

struct MaskCase {
  const char* name;
  PatternMask mask;
  std::string_view gate_name;
  std::string rule_ids;
  std::string references;
};

class ScanMaskTest : public ::testing::TestWithParam<MaskCase> {};

// describe_scan_mask turns a bit mask into three texts: a gate name, a joined list of rule IDs,
// and a joined list of statutory references.
TEST_P(ScanMaskTest, Describes) {
  const MaskCase& c = GetParam();
  const ScanMaskDescription d = describe_scan_mask(c.mask);
  EXPECT_EQ(d.name, c.gate_name);
  EXPECT_EQ(d.rule_ids, c.rule_ids);
  EXPECT_EQ(d.statutory_references, c.references);
}

// The name comes from the highest set bit. Rule IDs are joined with ", " in bit order, and a
// repeat is kept only where it first appears: bits 0 and 2 both give AGT-001. There is one
// reference per set bit, also in bit order. An empty mask gives three empty texts.
INSTANTIATE_TEST_SUITE_P(
    Masks, ScanMaskTest,
    ::testing::Values(
        MaskCase{"empty", 0, "", "", ""},
        MaskCase{"shell", 1u << 5, "Shell Injection (Unsandboxed Subprocess in Agent)", "SEC-007",
                 "OWASP-LLM07"},
        // The name is the highest pattern's; a repeated rule ID appears once.
        MaskCase{"secret_and_poisoning", (1u << 4) | (1u << 7),
                 "Data Poisoning (Unencrypted Vector Store Upsert)", "SEC-002",
                 "OWASP-LLM06, OWASP-LLM03"},
        MaskCase{"disclosure_logging_oversight", 0b111, "Autonomous Action Human Oversight Gate",
                 "AGT-001, RBI-007", "EU-ART52, EU-ART12, EU-ART14"},
        MaskCase{"all", 0xFF, "Data Poisoning (Unencrypted Vector Store Upsert)",
                 "AGT-001, RBI-007, SEC-001, SEC-002, SEC-007, ALN-001",
                 "EU-ART52, EU-ART12, EU-ART14, OWASP-LLM01, OWASP-LLM06, OWASP-LLM07, "
                 "OWASP-LLM09, OWASP-LLM03"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex
