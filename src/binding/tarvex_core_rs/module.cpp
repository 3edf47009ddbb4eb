// The module tarvex_core_rs.
//
//   """Entry point of the Tarvex core governance engine."""
//   __all__ = ["TarvexEngine"]
//   class TarvexEngine: ...
//
// The module is created once per process and remembered: importing it again
// (after removing it from sys.modules) gives the same object, and an import
// from another interpreter is refused. m_size is 0 rather than -1 so that the
// interpreter calls this initialiser on every import instead of copying the
// first module's dictionary, which would bypass both rules.
#include "binding/shared/process_module.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"

#include "binding/shared/errors.hpp"
#include "binding/shared/pyref.hpp"
#include "matcher/pattern_db.hpp"

namespace tarvex::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvex_core_rs",
    "Entry point of the Tarvex core governance engine: import TarvexEngine from here.",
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
  PyRef type(create_engine_type());
  if (!type) {
    raise_with_cause(PyExc_RuntimeError, "An error occurred while initializing class TarvexEngine");
    return nullptr;
  }
  PyRef all(PyList_New(0));
  PyRef name(PyUnicode_FromString("TarvexEngine"));
  if (!all || !name || PyList_Append(all.get(), name.get()) != 0 ||
      PyModule_AddObject(module.get(), "__all__", all.get()) != 0) {
    return nullptr;
  }
  (void)all.release();  // PyModule_AddObject stole it
  if (PyModule_AddObject(module.get(), "TarvexEngine", type.get()) != 0) return nullptr;
  (void)type.release();
  return module.release();
}

ProcessModule g_engine_module{"tarvex_core_rs", &build_module};

}  // namespace

}  // namespace tarvex::py

PyMODINIT_FUNC PyInit_tarvex_core_rs(void) {
  return tarvex::py::guarded([] { return tarvex::py::init_once_per_process(tarvex::py::g_engine_module); });
}
