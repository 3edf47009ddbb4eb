// Test-only module: exercises the boundary helpers of src/binding/shared through paths
// that the engine itself only takes when something is broken.
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/internal_error.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"

namespace {

using tarvex::py::guarded;

// Raises a core failure inside guarded(), with the caller's str argument as its UTF-8 message, so
// a test can see what guarded() reports for it.
PyObject* internal_failure(PyObject*, PyObject* message) {
  return guarded([&]() -> PyObject* {
    tarvex::fail(PyUnicode_AsUTF8AndSize(message, nullptr));
  });
}

// Throws an ordinary standard exception, not a core failure, so guarded()'s handling of foreign
// exceptions can be checked.
PyObject* std_exception(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { throw std::logic_error("ordinary std exception"); });
}

PyObject* allocation_failure(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { throw std::bad_alloc(); });
}

// The report callback passed to guarded() throws while the first failure is being handled, so the
// test can see how a second exception thrown during reporting is dealt with.
PyObject* failure_while_handling(PyObject*, PyObject*) {
  auto failing_report = [](std::source_location) { throw std::runtime_error("report failed"); };
  return guarded([]() -> PyObject* { tarvex::fail("first failure"); },
                 std::source_location::current(), failing_report);
}

// The ValueError is set first so that an exception is already pending when raise_with_cause()
// raises the RuntimeError; returning nullptr hands that error to Python.
PyObject* chained_error(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_ValueError, "type creation failed");
  tarvex::py::raise_with_cause(PyExc_RuntimeError,
                               "An error occurred while initializing class TarvexEngine");
  return nullptr;
}

// core_failure(kind, detail: bytes, os_error): raises CoreFailure `kind`.
PyObject* core_failure(PyObject*, PyObject* args) {
  int kind = 0, os_error = 0;
  const char* detail = nullptr;
  Py_ssize_t size = 0;
  // "iy#i" reads an int, a bytes object with its length, and an int; keeping the length lets the
  // detail carry embedded NUL bytes.
  if (!PyArg_ParseTuple(args, "iy#i", &kind, &detail, &size, &os_error)) return nullptr;
  tarvex::py::raise_core_failure(static_cast<tarvex::py::CoreFailure>(kind),
                                 std::string_view(detail, static_cast<std::size_t>(size)),
                                 os_error);
  return nullptr;
}

PyObject* uint128(PyObject*, PyObject* args) {
  unsigned long long high, low;
  if (!PyArg_ParseTuple(args, "KK", &high, &low)) return nullptr;
  // Joins two 64-bit halves into one 128-bit value: high=1, low=2 gives 2^64 + 2; release() passes
  // the new reference to the caller.
  return tarvex::py::new_uint128((static_cast<unsigned __int128>(high) << 64) | low).release();
}

// An object whose deallocation fails inside the core.
void failing_dealloc(PyObject* self) {
  // After the failing release, the memory is still freed through the type's tp_free slot, and the
  // instance's reference to its heap type is dropped.
  tarvex::py::guarded_dealloc(self, [] { tarvex::fail("release failed"); });
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyType_Slot failing_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(failing_dealloc)},
                               {0, nullptr}};
// The basic size is just a PyObject header, so instances carry no fields of their own.
PyType_Spec failing_spec = {"_tarvex_boundary_probe.FailsOnRelease", sizeof(PyObject), 0,
                            Py_TPFLAGS_DEFAULT, failing_slots};

PyMethodDef probe_methods[] = {
    {"internal_failure", internal_failure, METH_O, nullptr},
    {"std_exception", std_exception, METH_NOARGS, nullptr},
    {"allocation_failure", allocation_failure, METH_NOARGS, nullptr},
    {"failure_while_handling", failure_while_handling, METH_NOARGS, nullptr},
    {"chained_error", chained_error, METH_NOARGS, nullptr},
    {"core_failure", core_failure, METH_VARARGS, nullptr},
    {"uint128", uint128, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 means the module keeps no per-module state.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_tarvex_boundary_probe", nullptr, -1,
                         probe_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarvex_boundary_probe(void) {
  PyObject* module = PyModule_Create(&probe_def);
  if (module == nullptr) return nullptr;
  PyObject* type = PyType_FromSpec(&failing_spec);
  // PyModule_AddObject() steals the type's reference only on success, so on failure it is released
  // here; Py_XDECREF also covers a null type.
  if (type == nullptr || PyModule_AddObject(module, "FailsOnRelease", type) != 0) {
    Py_XDECREF(type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
