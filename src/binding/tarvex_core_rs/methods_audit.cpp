// audit_payload: the synchronous audit gate.
#include "audit/audit_gate.hpp"
#include "audit/verdict.hpp"
#include "binding/shared/audit_result.hpp"
#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"

namespace tarvex::py {

PyObject* method_audit_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr const char* kParams[] = {"payload_bytes"};
  return engine_method(
      "TarvexEngine.audit_payload()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        std::optional<std::string_view> payload = arg_bytes(argv[0], "payload_bytes");
        // A missing argument or a payload that fails the UTF-8 check ends the call with a null
        // PyRef, so no gate runs on it.
        if (!payload || !check_payload_utf8(*payload)) return PyRef();
        // The gates run against the engine's shared pattern set, and verdict_of turns their result
        // into one Verdict. build_verdict then shapes that Verdict as the synchronous answer,
        // tagged with the engine's version.
        const audit::Verdict verdict =
            audit::verdict_of(audit::run_audit_gates(*engine.pattern_set, *payload));
        return build_verdict(verdict, engine.version, VerdictShape::synchronous);
      });
}

}  // namespace tarvex::py
