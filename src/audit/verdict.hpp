// Verdict: what an audit says about one payload, assembled from the gate
// outcome in one place for every audit path (synchronous, asynchronous,
// batched).
//
//   const audit::GateOutcome outcome = audit::run_audit_gates(patterns, text);
//   const audit::Verdict verdict = audit::verdict_of(outcome);
//
// A Verdict is a plain value: the fired gates, their violation messages and
// rule IDs as views of the constant AUDIT_GATE_TABLE texts, the risk score and
// level (RiskScorer over one critical finding per fired gate) and the timing
// of the matching. verdict_of() is pure, never allocates and never throws, so
// it may run on any thread, for any number of payloads at once.
//
// panic_verdict() is the verdict of an audit whose matching failed (a broken
// invariant) on a path that answers with a verdict rather than an exception:
// not compliant, the one violation "ENGINE_EXECUTION_PANIC" with no rule ID,
// scored as one finding, zero microseconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "audit/audit_gate.hpp"

namespace tarvex::audit {

// The one violation of an audit whose matching did not complete.
inline constexpr std::string_view kEngineExecutionPanic = "ENGINE_EXECUTION_PANIC";

struct Verdict {
  // Fired gates in ascending index, with their message and rule ID at the
  // same positions. A panic verdict has one violation and no fired gate.
  std::array<std::uint8_t, kGateCount> fired{};
  std::size_t fired_count = 0;
  std::array<std::string_view, kGateCount> violation_texts{};
  std::size_t violation_count = 0;
  std::array<std::string_view, kGateCount> rule_id_texts{};

  double risk_score = 0.0;              // 0.0 to 10.0, one decimal
  std::string_view risk_level = "LOW";  // "LOW", "MEDIUM", "HIGH" or "CRITICAL"
  Microseconds execution_microsec = 0;  // the matching and the gate loop

  bool is_compliant() const noexcept { return violation_count == 0; }
  std::span<const std::uint8_t> fired_gates() const noexcept { return {fired.data(), fired_count}; }
  std::span<const std::string_view> violations() const noexcept {
    return {violation_texts.data(), violation_count};
  }
  std::span<const std::string_view> rule_ids() const noexcept {
    return {rule_id_texts.data(), fired_count};
  }
};

// The verdict of `outcome`.
[[nodiscard]] Verdict verdict_of(const GateOutcome& outcome) noexcept;

// The verdict of an audit whose matching failed.
[[nodiscard]] Verdict panic_verdict() noexcept;

}  // namespace tarvex::audit
