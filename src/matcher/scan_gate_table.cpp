/*
 * Turns a match mask into the texts of one finding. Each set bit's table entry adds its rule ID
 * and statutory reference, each text once, in pattern order.
 */
#include "matcher/scan_gate_table.hpp"

namespace tarvex {

namespace {

// Appends `text` to the ", "-joined `joined` unless it is already there.
void append_once(std::string& joined, std::string_view text) {
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(", ", start);
    if (end == std::string::npos) end = joined.size();
    if (std::string_view(joined).substr(start, end - start) == text) return;
    start = end + 2;
  }
  if (!joined.empty()) joined += ", ";
  joined += text;
}

}  // namespace

ScanMaskDescription describe_scan_mask(PatternMask mask) {
  ScanMaskDescription out;
  for (std::size_t i = 0; i < SCAN_GATE_TABLE.size(); ++i) {
    if (!mask_has(mask, i)) continue;
    const ScanGate& gate = SCAN_GATE_TABLE[i];
    append_once(out.rule_ids, gate.rule_id);
    append_once(out.statutory_references, gate.statutory_reference);
    // Each later bit overwrites the name, so the highest matched pattern's name wins. For example,
    // mask 0x05 gives rule_ids "AGT-001", listed once.
    out.name = gate.name;
  }
  return out;
}

}  // namespace tarvex
