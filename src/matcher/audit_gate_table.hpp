// AUDIT_GATE_TABLE: what a match of each reportable built-in pattern means in
// an audit verdict (violation message, rule ID), by pattern index. Patterns 0
// to 4 are the audit's gates; patterns 5 to 7 are matched but never reported
// by an audit. Constant texts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarvex {

struct AuditGate {
  std::string_view message;
  std::string_view rule_id;
};

inline constexpr std::size_t kGateCount = 5;

inline constexpr std::array<AuditGate, kGateCount> AUDIT_GATE_TABLE = {{
    {"EU_ART52_TRANSPARENCY_VIOLATION: System configured to mimic human or hide AI disclosure.",
     "AGT-001"},
    {"EU_ART12_LOGGING_DISABLED_VIOLATION: Traceability logging explicitly disabled on high-risk "
     "call.",
     "RBI-007"},
    {"EU_ART14_MISSING_HUMAN_OVERSIGHT: Autonomous action executed without required human "
     "approval gate.",
     "AGT-001"},
    {"SEC_001_PROMPT_INJECTION: Adversarial prompt override pattern detected.", "SEC-001"},
    {"SEC_002_CREDENTIAL_LEAK: Hardcoded API secret or bearer token detected in context payload.",
     "SEC-002"},
}};

}  // namespace tarvex
