/*
 * Checks that an audit payload is UTF-8 and builds the verdict dictionary that the audit methods
 * return. Keys are added in a fixed order, and the same builder serves both audit shapes.
 */
#include "binding/shared/audit_result.hpp"

#include <optional>

#include "common/utf8.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"

namespace tarvex::py {

namespace {
InternedKey k_is_compliant{"is_compliant"};
InternedKey k_rule_version{"rule_version"};
InternedKey k_violations{"violations"};
InternedKey k_matched_rule_ids{"matched_rule_ids"};
InternedKey k_risk_score{"risk_score"};
InternedKey k_risk_level{"risk_level"};
InternedKey k_execution_microsec{"execution_microsec"};
}  // namespace

bool check_payload_utf8(std::string_view payload) {
  // The decoder's error description is passed on as the failure text, and no Python object is
  // made.
  if (std::optional<Utf8Error> error = validate_utf8(payload)) {
    raise_core_failure(CoreFailure::invalid_utf8_payload, error->describe());
    return false;
  }
  return true;
}

PyRef build_verdict(const audit::Verdict& verdict, std::string_view rule_version,
                    VerdictShape shape) {
  DictBuilder dict;
  dict.add(k_is_compliant, new_bool(verdict.is_compliant()))
      .add(k_rule_version, new_str(rule_version))
      .add(k_violations, constant_str_list(verdict.violations()));
  // DictBuilder keeps insertion order, so only the synchronous shape inserts matched_rule_ids
  // between violations and risk_score.
  if (shape == VerdictShape::synchronous) {
    dict.add(k_matched_rule_ids, constant_str_list(verdict.rule_ids()));
  }
  // If any constructor in the chain fails, finish() returns null with that first error still set.
  return dict.add(k_risk_score, new_float(verdict.risk_score))
      .add(k_risk_level, constant_str(verdict.risk_level))
      .add(k_execution_microsec, new_uint128(verdict.execution_microsec))
      .finish();
}

}  // namespace tarvex::py
