// What the native code found on this machine, for diagnostics and tests:
//
//   pattern_set_origin() -> str
//       where the process-wide pattern set's databases came from:
//       "embedded (TIER)" (TIER: avx512vbmi, avx512, avx2, generic) or
//       "compiled" (no embedded copy suited this CPU or library version).
//       Builds the set on the first call in the process.
#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/native.hpp"
#include "lib/released_lock.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::py::native {

namespace {

PyObject* pattern_set_origin(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const PatternSet* patterns = shared_patterns();
    if (patterns == nullptr) return nullptr;
    return new_str(patterns->origin()).release();
  });
}

PyMethodDef kFunctions[] = {
    {"pattern_set_origin", &pattern_set_origin, METH_NOARGS,
     "pattern_set_origin() -> str\n--\n\nWhere the pattern databases came from: "
     "'embedded (TIER)' or 'compiled'."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_platform(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace tarvex::py::native
