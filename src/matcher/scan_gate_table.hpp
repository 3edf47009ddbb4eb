// SCAN_GATE_TABLE: what a match of each built-in pattern means in a finding
// of the detailed scan (rule ID, statutory reference, gate name), by pattern
// index. Constant texts, read by the detailed scan and exposed to Python by
// the package's native module. describe_scan_mask() gives the texts of a
// finding whose line matched a set of patterns.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "matcher/builtin_patterns.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex {

struct ScanGate {
  std::string_view rule_id;
  std::string_view statutory_reference;
  std::string_view name;
};

inline constexpr std::array<ScanGate, kPatternCount> SCAN_GATE_TABLE = {{
    {"AGT-001", "EU-ART52", "Transparency Disclosure Gate"},
    {"RBI-007", "EU-ART12", "Audit Traceability Logging Gate"},
    {"AGT-001", "EU-ART14", "Autonomous Action Human Oversight Gate"},
    {"SEC-001", "OWASP-LLM01", "Prompt Injection Defense Gate"},
    {"SEC-002", "OWASP-LLM06", "Hardcoded Secret Leak Gate"},
    {"SEC-007", "OWASP-LLM07", "Shell Injection (Unsandboxed Subprocess in Agent)"},
    {"ALN-001", "OWASP-LLM09", "Hallucination (LLM Output Without Validation)"},
    {"SEC-002", "OWASP-LLM03", "Data Poisoning (Unencrypted Vector Store Upsert)"},
}};

// The texts of a finding whose line matched the patterns of `mask`.
struct ScanMaskDescription {
  std::string_view name;             // the gate name of the highest matched pattern
  std::string rule_ids;              // the matched patterns' rule IDs in pattern order,
                                     // each once, joined by ", "
  std::string statutory_references;  // the same for their statutory references
};

// Empty texts for an empty mask.
[[nodiscard]] ScanMaskDescription describe_scan_mask(PatternMask mask);

}  // namespace tarvex
