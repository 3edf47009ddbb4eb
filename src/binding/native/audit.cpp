// The command's audit: the engine's verdict on a payload, without an engine.
//
//   audit(payload: bytes) -> dict
//       exactly what TarvexEngine.audit_payload returns for the payload
//       (same keys, values and errors), through the same core gate run and
//       scorer, on the process-wide pattern set. Constructing an engine
//       would create ./.tarvex; this never touches the current directory.
#include <string_view>

#include "audit/audit_gate.hpp"
#include "audit/verdict.hpp"
#include "engine/engine_record.hpp"
#include "binding/shared/audit_result.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::py::native {

namespace {

PyObject* audit(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> payload = arg_bytes(arg, "payload_bytes");
    if (!payload || !check_payload_utf8(*payload)) return nullptr;
    const PatternSet* patterns = shared_patterns();
    if (patterns == nullptr) return nullptr;
    audit::Verdict verdict;
    {
      // The payload (immutable bytes) stays alive while the lock is released.
      ReleasedLock unlocked;
      verdict = audit::verdict_of(audit::run_audit_gates(*patterns, *payload));
    }
    return build_verdict(verdict, kEngineVersion, VerdictShape::synchronous).release();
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
