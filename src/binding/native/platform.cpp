// What the native code found on this machine, for diagnostics and tests:
//
//   pattern_set_origin() -> str
//       where the process-wide pattern set's databases came from:
//       "embedded (TIER)" (TIER: avx512vbmi, avx512, avx2, generic) or
//       "compiled" (no embedded copy suited this CPU or library version).
//       Builds the set on the first call in the process.
//
//   scan_routines() -> str
//       which of Vectorscan's scan routines this process runs: "native"
//       (the library's own pick for this CPU) or, where those failed the
//       start-up check, the level taken instead ("avx2", "corei7", "core2");
//       "native (unchecked)" when no level passed.
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "matcher/pattern_set.hpp"
#include "matcher/scan_runtime.hpp"

namespace tarvex::py::native {

namespace {

PyObject* pattern_set_origin(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const PatternSet* patterns = shared_patterns();
    if (patterns == nullptr) return nullptr;
    return new_str(patterns->origin()).release();
  });
}

PyObject* scan_routines(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const ScanRuntime* chosen = nullptr;
    {
      ReleasedLock unlocked;  // the first call checks the routines
      chosen = &scan_runtime();
    }
    const ScanRuntime& runtime = *chosen;
    std::string name(runtime.name);
    if (!runtime.checked) name += " (unchecked)";
    return new_str(name).release();
  });
}

PyMethodDef kFunctions[] = {
    {"pattern_set_origin", &pattern_set_origin, METH_NOARGS,
     "pattern_set_origin() -> str\n--\n\nWhere the pattern databases came from: "
     "'embedded (TIER)' or 'compiled'."},
    {"scan_routines", &scan_routines, METH_NOARGS,
     "scan_routines() -> str\n--\n\nWhich Vectorscan scan routines this process runs: "
     "'native', or the level taken where those failed the start-up check."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_platform(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace tarvex::py::native
