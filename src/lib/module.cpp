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
#include "lib/module.hpp"

#include <string>

#include "lib/errors.hpp"
#include "lib/pyref.hpp"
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

PyObject* g_module = nullptr;  // the one module of this process, kept alive
std::int64_t g_interpreter = -1;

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

PyObject* init_module() {
  if (!check_cpu_floor("tarvex_core_rs")) return nullptr;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (g_interpreter != -1 && id != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvex_core_rs does not support sub-interpreters: it can only be imported "
                    "once per process, by the interpreter that imported it first");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = build_module();
  if (module == nullptr) return nullptr;
  g_interpreter = id;
  Py_INCREF(module);
  g_module = module;
  return module;
}

}  // namespace

bool check_cpu_floor(const char* module) {
  const std::optional<std::string_view> missing = missing_cpu_feature();
  if (!missing) return true;
  const std::string feature(*missing);
  PyErr_Format(PyExc_ImportError,
               "%s needs a CPU with %s (x86-64-v2 or later on x86): this processor lacks it",
               module, feature.c_str());
  return false;
}

}  // namespace tarvex::py

PyMODINIT_FUNC PyInit_tarvex_core_rs(void) {
  return tarvex::py::guarded([] { return tarvex::py::init_module(); });
}
