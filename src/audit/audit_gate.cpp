/*
 * Collects the fired gates of a match mask in ascending order and times one match of a text
 * together with that collection.
 */
#include "audit/audit_gate.hpp"

namespace tarvex::audit {

GateOutcome gate_outcome_of(PatternMask mask) noexcept {
  GateOutcome out;
  for (std::size_t gate = 0; gate < kGateCount; ++gate) {
    // Only bits below kGateCount are read, so patterns past the gates never appear in an outcome.
    if (mask_has(mask, gate)) out.fired[out.fired_count++] = static_cast<std::uint8_t>(gate);
  }
  return out;
}

GateOutcome run_audit_gates(const PatternSet& patterns, std::string_view text) {
  const Stopwatch stopwatch = Stopwatch::start();
  GateOutcome out = gate_outcome_of(patterns.match(text));
  out.execution_microsec = stopwatch.elapsed_microseconds();
  return out;
}

}  // namespace tarvex::audit
