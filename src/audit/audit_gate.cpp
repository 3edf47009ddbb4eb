#include "audit/audit_gate.hpp"

namespace tarvex::audit {

GateOutcome run_audit_gates(const PatternSet& patterns, std::string_view text) {
  const Stopwatch stopwatch = Stopwatch::start();
  GateOutcome out;
  const PatternMask mask = patterns.match(text);
  for (std::size_t gate = 0; gate < kGateCount; ++gate) {
    if (mask_has(mask, gate)) out.fired[out.fired_count++] = static_cast<std::uint8_t>(gate);
  }
  out.execution_microsec = stopwatch.elapsed_microseconds();
  return out;
}

}  // namespace tarvex::audit
