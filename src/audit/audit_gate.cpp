#include "audit/audit_gate.hpp"

#include <chrono>

namespace tarvex::audit {

GateOutcome run_audit_gates(const PatternSet& patterns, std::string_view text) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  GateOutcome out;
  const PatternMask mask = patterns.match(text);
  for (std::size_t gate = 0; gate < kGateCount; ++gate) {
    if (mask_has(mask, gate)) out.fired[out.fired_count++] = static_cast<std::uint8_t>(gate);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  out.execution_microsec = static_cast<Microseconds>(elapsed.count()) / 1000u;
  return out;
}

}  // namespace tarvex::audit
