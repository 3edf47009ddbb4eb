// Pieces shared by the synchronous and the asynchronous audit: the payload
// check and the verdict dictionary.
#pragma once

#include <string_view>

#include "audit/verdict.hpp"
#include "binding/shared/pyref.hpp"

namespace tarvex::py {

// True when `payload` is UTF-8; otherwise false with ValueError
// "Invalid UTF-8 payload: <decoder's description>" set.
[[nodiscard]] bool check_payload_utf8(std::string_view payload);

// Which audit a verdict dictionary answers: the synchronous one also lists
// the rule IDs of the fired gates.
enum class VerdictShape {
  synchronous,
  asynchronous,
};

// The verdict as the audit methods return it, keys in this order:
//   is_compliant, rule_version, violations, [matched_rule_ids,] risk_score,
//   risk_level, execution_microsec
// Null with the error set on failure. The texts of the core's tables are
// shared str objects (constant_str).
PyRef build_verdict(const audit::Verdict& verdict, std::string_view rule_version,
                    VerdictShape shape);

}  // namespace tarvex::py
