/*
 * Indexes the static reference table by rule ID. create() walks builtin_mappings() in order and
 * appends each row to the vector for its rule_id, so each ID's references keep the table's order.
 * lookup() finds the exact key and returns a span over that vector, or nullopt if the key is
 * absent. Keys and fields are views of string literals, so they outlive the map.
 */
#include "analyst/mapper.hpp"

namespace tarvex::analyst {

namespace {

// The table in stored order; rows of one rule ID are consecutive.
constexpr LegalMapping kMappings[] = {
    {"AGT-001", "FINOS-001", "FINOS AI Governance Framework", "Ri-024 Agent Privilege Boundaries",
     "Global Financial", "High"},
    {"AGT-001", "EU-ART14", "EU Artificial Intelligence Act (2024/1689)",
     "Article 14 - Human Oversight", "European Union", "Up to \u20AC35M or 7% Global Turnover"},
    {"AGT-001", "RBI-006", "RBI FREE-AI Framework (2025)",
     "Recommendation 6 - Board-Approved AI Policy", "India (RBI)",
     "Supervisory Escalation & CIMS Halt"},
    {"AGT-002", "OWASP-LLM01", "OWASP Top 10 for LLM Applications (2025)",
     "LLM01 - Prompt & Tool Injection", "Global Cyber", "High"},
    {"AGT-002", "EU-ART9", "EU Artificial Intelligence Act (2024/1689)",
     "Article 9 - Risk Management System", "European Union",
     "Up to \u20AC15M or 3% Global Turnover"},
    {"SEC-001", "NIST-MAN", "NIST AI Risk Management Framework 1.0",
     "Manage 1.1 - Safety & Adversarial Controls", "United States",
     "NIST Compliance Verification Failure"},
    {"SEC-001", "RBI-018", "RBI FREE-AI Framework (2025)",
     "Recommendation 18 - Cybersecurity Augmentation", "India (RBI)",
     "Mandatory Incident Reporting within 6h"},
    {"RBI-014", "CFPB-REGB", "CFPB Regulation B + 2024 Guidance",
     "12 CFR \u00A7 1002.9 - Adverse Action Notices", "United States",
     "Civil Money Penalties & Enforcement Orders"},
    {"RBI-014", "RBI-007", "RBI FREE-AI Framework (2025)",
     "Recommendation 7 - CIMS Audit Trail Egress", "India (RBI)",
     "Non-Compliance Penalty & Audit Block"},
};

}  // namespace

// A span over the constant nine-row array.
std::span<const LegalMapping> builtin_mappings() noexcept { return kMappings; }

LegalMapper LegalMapper::create() {
  LegalMapper mapper;
  for (const LegalMapping& mapping : builtin_mappings()) {
    // operator[] creates the vector the first time an ID appears; later rows of that ID are
    // appended to it.
    mapper.table_[mapping.rule_id].push_back(mapping);
  }
  return mapper;
}

std::optional<std::span<const LegalMapping>> LegalMapper::lookup(std::string_view rule_id) const {
  const auto found = table_.find(rule_id);
  if (found == table_.end()) return std::nullopt;
  // The span points into the map's vector, so it stays valid only while this mapper is alive and
  // not reassigned.
  return std::span<const LegalMapping>(found->second);
}

}  // namespace tarvex::analyst
