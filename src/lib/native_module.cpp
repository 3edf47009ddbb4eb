// The module tarvex._native (see native.hpp).
//
// Like tarvex_core_rs, it is created once per process and remembered, and an
// import from a second interpreter is refused: the pattern set and pools it
// shares are the process's.
#include <cstdint>

#include "lib/errors.hpp"
#include "lib/module.hpp"
#include "lib/native.hpp"
#include "lib/pyref.hpp"

namespace tarvex::py::native {

namespace {

using Adder = bool (*)(PyObject*);

// One line per capability.
constexpr Adder kAdders[] = {
    &add_tables,
    &add_platform,
    &add_rules,
    &add_batch,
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

PyObject* g_module = nullptr;  // the one module of this process, kept alive
std::int64_t g_interpreter = -1;

PyObject* init_module() {
  if (!check_cpu_floor("tarvex._native")) return nullptr;
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (g_interpreter != -1 && id != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvex._native does not support sub-interpreters: it can only be imported "
                    "once per process, by the interpreter that imported it first");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  for (Adder add : kAdders) {
    if (!add(module.get())) return nullptr;
  }
  g_interpreter = id;
  g_module = module.get();
  Py_INCREF(g_module);
  return module.release();
}

}  // namespace

}  // namespace tarvex::py::native

PyMODINIT_FUNC PyInit__native(void) {
  return tarvex::py::guarded([] { return tarvex::py::native::init_module(); });
}
