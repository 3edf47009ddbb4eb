// The module tarvex._native (see native.hpp).
//
// Like tarvex_core_rs, it is created once per process and remembered, and an
// import from a second interpreter is refused: the pattern set and pools it
// shares are the process's.
#include <cstdint>

#include "binding/shared/errors.hpp"
#include "binding/shared/process_module.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/pyref.hpp"
#include "binding/shared/released_lock.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::py::native {

const PatternSet* shared_patterns() {
  PatternSet::Created created = [] {
    ReleasedLock unlocked;
    return PatternSet::shared();
  }();
  if (!created) {
    raise_core_failure(CoreFailure::pattern_compilation, created.error());
    return nullptr;
  }
  return created->get();
}

namespace {

using Adder = bool (*)(PyObject*);

// One line per capability.
constexpr Adder kAdders[] = {
    &add_tables,
    &add_scan,
    &add_audit,
    &add_governance,
    &add_platform,
    &add_rules,
    &add_batch,
    &add_batch_file,
    &add_notebook,
    &add_body,
    &add_report,
    &add_secrets,
    &add_journal,
    &add_trail,
    &add_detect,
    &add_signatures,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvex._native",
    "Native entry points of the tarvex package beside the engine (internal: use the tarvex "
    "modules built on it).",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* build_module() {
  PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  for (Adder add : kAdders) {
    if (!add(module.get())) return nullptr;
  }
  return module.release();
}

ProcessModule g_native_module{"tarvex._native", &build_module};

}  // namespace

}  // namespace tarvex::py::native

PyMODINIT_FUNC PyInit__native(void) {
  return tarvex::py::guarded(
      [] { return tarvex::py::init_once_per_process(tarvex::py::native::g_native_module); });
}
