// The command's audit: the engine's verdict on a payload, without an engine.
//
//   audit(payload: bytes) -> dict
//       exactly what TarvexEngine.audit_payload returns for the payload
//       (same keys, values and errors), through the same core gate run and
//       scorer, on the process-wide pattern set. Constructing an engine
//       would create ./.tarvex; this never touches the current directory.
#include <span>
#include <string_view>

#include "analyst/scorer.hpp"
#include "audit/audit_gate.hpp"
#include "engine/engine_record.hpp"
#include "lib/audit_result.hpp"
#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/native.hpp"
#include "matcher/audit_gate_table.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::py::native {

namespace {

InternedKey k_is_compliant{"is_compliant"};
InternedKey k_rule_version{"rule_version"};
InternedKey k_violations{"violations"};
InternedKey k_matched_rule_ids{"matched_rule_ids"};
InternedKey k_risk_score{"risk_score"};
InternedKey k_risk_level{"risk_level"};
InternedKey k_execution_microsec{"execution_microsec"};

PyObject* audit(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> payload = arg_bytes(arg, "payload_bytes");
    if (!payload || !check_payload_utf8(*payload)) return nullptr;
    PatternSet::Created created = PatternSet::shared();
    if (!created.set) {
      PyErr_Format(PyExc_RuntimeError, "the built-in patterns failed to compile: %s",
                   created.error.c_str());
      return nullptr;
    }
    audit::GateOutcome outcome;
    {
      // The payload (immutable bytes) stays alive while the lock is released.
      PyThreadState* state = PyEval_SaveThread();
      try {
        outcome = audit::run_audit_gates(*created.set, *payload);
      } catch (...) {
        PyEval_RestoreThread(state);
        throw;
      }
      PyEval_RestoreThread(state);
    }
    std::string_view messages[kGateCount];
    std::string_view rule_ids[kGateCount];
    for (std::size_t i = 0; i < outcome.fired_count; ++i) {
      messages[i] = AUDIT_GATE_TABLE[outcome.fired[i]].message;
      rule_ids[i] = AUDIT_GATE_TABLE[outcome.fired[i]].rule_id;
    }
    const analyst::RiskAssessment risk =
        analyst::RiskScorer::calculate(outcome.fired_count, 0, 0, 0);
    return DictBuilder()
        .add(k_is_compliant, new_bool(outcome.is_compliant()))
        .add(k_rule_version, new_str(kEngineVersion))
        .add(k_violations,
             new_str_list(std::span<const std::string_view>(messages, outcome.fired_count)))
        .add(k_matched_rule_ids,
             new_str_list(std::span<const std::string_view>(rule_ids, outcome.fired_count)))
        .add(k_risk_score, new_float(risk.score))
        .add(k_risk_level, new_str(risk.level))
        .add(k_execution_microsec, new_uint128(outcome.execution_microsec))
        .finish()
        .release();
  });
}

PyMethodDef kMethods[] = {
    {"audit", audit, METH_O,
     "audit(payload_bytes, /)\n--\n\nThe engine's verdict on a payload, without an engine."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_audit(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
