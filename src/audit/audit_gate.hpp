// The audit gate: the five reportable patterns and one timed pass over a text.
//
// AUDIT_GATE_TABLE (matcher/audit_gate_table.hpp) gives patterns 0 to 4 their
// violation message and rule ID; patterns 5 to 7 are matched but never
// reported by an audit. run_audit_gates()
// is the part of an audit that is timed: one pass of the pattern set and the
// gate loop. The synchronous and the asynchronous audit both call it, after
// they have checked that the text is UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "matcher/audit_gate_table.hpp"
#include "matcher/pattern_set.hpp"
#include "common/stopwatch.hpp"

namespace tarvex::audit {

using tarvex::Microseconds;

struct GateOutcome {
  // The fired gates in ascending index; fired[0..fired_count).
  std::array<std::uint8_t, kGateCount> fired{};
  std::size_t fired_count = 0;
  Microseconds execution_microsec = 0;

  bool is_compliant() const noexcept { return fired_count == 0; }
};

// Runs `text` (valid UTF-8) through the set once and collects the fired gates,
// timing exactly that work.
[[nodiscard]] GateOutcome run_audit_gates(const PatternSet& patterns, std::string_view text);

// The gate loop alone: the fired gates of a pattern set's match mask, with no
// timing (for batch audits, which match many texts in one session and
// report no per-payload time).
[[nodiscard]] GateOutcome gate_outcome_of(PatternMask mask) noexcept;

}  // namespace tarvex::audit
