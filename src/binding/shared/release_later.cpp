#include "binding/shared/release_later.hpp"

#include "binding/shared/python.hpp"

namespace tarvex::py {

namespace {

// Fewer items than this are freed at once: a few milliseconds at most.
constexpr Py_ssize_t kBackgroundFrom = 1 << 16;

// The thread's loop is Python code so that the interpreter can switch
// threads between slices (it never does inside one C call).
constexpr const char* kReaper =
    "def reap(items):\n"
    "    while items:\n"
    "        del items[-8192:]\n"
    "def start(items):\n"
    "    import threading\n"
    "    threading.Thread(target=reap, args=(items,), name='tarvex-release',\n"
    "                     daemon=True).start()\n";

// The reaper's start function, compiled once; null if that failed.
PyObject* reaper_start() {
  static PyObject* start = []() -> PyObject* {
    PyRef code(Py_CompileString(kReaper, "<tarvex release_later>", Py_file_input));
    if (!code) return nullptr;
    PyRef globals(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
      return nullptr;
    }
    PyRef done(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) return nullptr;
    PyObject* found = PyDict_GetItemString(globals.get(), "start");  // borrowed
    Py_XINCREF(found);
    return found;  // kept for the life of the process
  }();
  return start;
}

}  // namespace

void release_later(PyRef list) {
  if (!list || PyList_Size(list.get()) < kBackgroundFrom) return;  // freed here
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject* start = reaper_start()) {
    PyRef started(PyObject_CallFunctionObjArgs(start, list.get(), nullptr));
  }
  PyErr_Clear();  // the thread could not start: the list is freed here instead
  PyErr_Restore(type, value, traceback);
}

}  // namespace tarvex::py
