// The core's constant tables, as module constants of tarvex._native, so that
// Python code reads them instead of repeating them:
//
//   RULE_VERSION: str
//   BUILTIN_PATTERNS: tuple[tuple[str, str, str, str], ...]
//       by pattern index: (rule_id, statutory_reference, gate_name, pattern)
//   AUDIT_GATES: tuple[tuple[int, str, str], ...]
//       the audit's reportable gates in order: (pattern_index, rule_id, message)
//   STATUTORY_MAPPINGS: tuple[tuple[str, str, str, str, str, str], ...]
//       (rule_id, framework_id, statute_title, primary_article, jurisdiction,
//        penalty_level), rows of one rule ID consecutive, in stored order
#include "analyst/mapper.hpp"
#include "audit/audit_gate.hpp"
#include "matcher/builtin_patterns.hpp"
#include "engine/engine_record.hpp"
#include "binding/shared/convert.hpp"
#include "binding/native/native.hpp"
#include "matcher/scan_gate_table.hpp"

namespace tarvex::py::native {

namespace {

// A tuple of row(i) for i in [0, count).
template <typename Row>
PyRef new_table(std::size_t count, Row&& row) {
  PyRef table(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!table) return table;
  for (std::size_t i = 0; i < count; ++i) {
    PyRef item = row(i);
    if (!item || PyTuple_SetItem(table.get(), static_cast<Py_ssize_t>(i), item.release()) != 0) {
      return PyRef();
    }
  }
  return table;
}

bool add_constant(PyObject* module, const char* name, const PyRef& value) {
  return value && PyModule_AddObjectRef(module, name, value.get()) == 0;
}

}  // namespace

bool add_tables(PyObject* module) {
  const PyRef patterns = new_table(kPatternCount, [](std::size_t i) {
    const ScanGate& gate = SCAN_GATE_TABLE[i];
    return tuple_of({new_str(gate.rule_id).release(), new_str(gate.statutory_reference).release(),
                     new_str(gate.name).release(), new_str(BUILTIN_PATTERNS[i]).release()});
  });
  const PyRef gates = new_table(kGateCount, [](std::size_t i) {
    const AuditGate& gate = AUDIT_GATE_TABLE[i];
    return tuple_of(
        {new_uint(i).release(), new_str(gate.rule_id).release(), new_str(gate.message).release()});
  });
  const auto rows = analyst::builtin_mappings();
  const PyRef mappings = new_table(rows.size(), [&](std::size_t i) {
    const analyst::LegalMapping& row = rows[i];
    return tuple_of({new_str(row.rule_id).release(), new_str(row.framework_id).release(),
                     new_str(row.statute_title).release(), new_str(row.primary_article).release(),
                     new_str(row.jurisdiction).release(), new_str(row.penalty_level).release()});
  });
  return add_constant(module, "RULE_VERSION", new_str(kEngineVersion)) &&
         add_constant(module, "BUILTIN_PATTERNS", patterns) &&
         add_constant(module, "AUDIT_GATES", gates) &&
         add_constant(module, "STATUTORY_MAPPINGS", mappings);
}

}  // namespace tarvex::py::native
