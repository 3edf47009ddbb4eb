// audit_payload: the synchronous audit gate.
#include "analyst/scorer.hpp"
#include "audit/audit_gate.hpp"
#include "common/utf8.hpp"
#include "lib/audit_result.hpp"
#include "lib/convert.hpp"
#include "lib/engine_object.hpp"

namespace tarvex::py {

namespace {
// Result keys are interned once and reused for each result dict.
InternedKey k_is_compliant{"is_compliant"};
InternedKey k_rule_version{"rule_version"};
InternedKey k_violations{"violations"};
InternedKey k_matched_rule_ids{"matched_rule_ids"};
InternedKey k_risk_score{"risk_score"};
InternedKey k_risk_level{"risk_level"};
InternedKey k_execution_microsec{"execution_microsec"};
}  // namespace

bool check_payload_utf8(std::string_view payload) {
  if (std::optional<Utf8Error> error = validate_utf8(payload)) {
    PyErr_Format(PyExc_ValueError, "Invalid UTF-8 payload: %s", error->describe().c_str());
    return false;
  }
  return true;
}

PyObject* method_audit_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr const char* kParams[] = {"payload_bytes"};
  return engine_method(
      "TarvexEngine.audit_payload()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        // A wrong argument type or a payload that is not UTF-8 returns an empty PyRef, with the
        // Python error already set.
        std::optional<std::string_view> payload = arg_bytes(argv[0], "payload_bytes");
        if (!payload || !check_payload_utf8(*payload)) return PyRef();
        const audit::GateOutcome outcome = audit::run_audit_gates(*engine.pattern_set, *payload);

        // These fixed arrays of kGateCount entries hold one slot per gate, and only the first
        // fired_count are filled. For example, two fired gates give two messages and two rule ids
        // at matching positions.
        std::string_view messages[kGateCount];
        std::string_view rule_ids[kGateCount];
        for (std::size_t i = 0; i < outcome.fired_count; ++i) {
          messages[i] = AUDIT_GATE_TABLE[outcome.fired[i]].message;
          rule_ids[i] = AUDIT_GATE_TABLE[outcome.fired[i]].rule_id;
        }
        const std::span<const std::string_view> fired_messages(messages, outcome.fired_count);
        // The risk score depends only on how many gates fired, and the other three inputs are
        // passed as zero.
        const analyst::RiskAssessment risk =
            analyst::RiskScorer::calculate(outcome.fired_count, 0, 0, 0);
        // Keys are added in a fixed order, and violations and matched_rule_ids are parallel lists
        // in the order the gates fired.
        return DictBuilder()
            .add(k_is_compliant, new_bool(outcome.is_compliant()))
            .add(k_rule_version, new_str(engine.version))
            .add(k_violations, new_str_list(fired_messages))
            .add(k_matched_rule_ids, new_str_list(std::span<const std::string_view>(
                                         rule_ids, outcome.fired_count)))
            .add(k_risk_score, new_float(risk.score))
            .add(k_risk_level, new_str(risk.level))
            .add(k_execution_microsec, new_uint128(outcome.execution_microsec))
            .finish();
      });
}

}  // namespace tarvex::py
