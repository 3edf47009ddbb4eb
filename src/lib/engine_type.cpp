// The TarvexEngine type.
//
//   class TarvexEngine:
//       """The core governance engine."""
//       def __new__(cls) -> TarvexEngine: ...
//       def audit_payload(self, payload_bytes: bytes) -> dict: ...
//       ...
//       def version(self) -> str: ...
//
// A heap type named "builtins.TarvexEngine": not subclassable, no __dict__,
// no weak references, no cyclic GC (it holds no Python objects).
#include <new>

#include "lib/convert.hpp"
#include "lib/engine_object.hpp"
#include "lib/module.hpp"

namespace tarvex::py {

namespace {

PyTypeObject* g_engine_type = nullptr;  // owned by the module once created

// --- construction and destruction ---

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_tuple("TarvexEngine.__new__()", {}, args, kwargs, nullptr)) return nullptr;
    EngineBuild build = build_engine_record();
    if (!build.record) {
      PyErr_Format(PyExc_ValueError, "Invalid RegexSet compilation: %s", build.error.c_str());
      return nullptr;
    }
    auto record = std::make_unique<EngineRecord>(std::move(*build.record));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (object == nullptr) return nullptr;  // the record is released on the way out
    auto* engine = reinterpret_cast<TarvexEngineObject*>(object);
    engine->record = record.release();
    engine->borrows = 0;
    return object;
  });
}

void engine_dealloc(PyObject* self) {
  auto* engine = reinterpret_cast<TarvexEngineObject*>(self);
  guarded_dealloc(self, [&] {
    EngineRecord* record = engine->record;
    engine->record = nullptr;
    delete record;
  });
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// --- methods ---

PyObject* method_version(PyObject* self, PyObject*) {
  return engine_method_noargs(self, [](const EngineRecord& engine) {
    return new_str(engine.version);
  });
}

// Registration order is part of the interface; methods join at their place.
PyMethodDef engine_methods[] = {
    {"audit_payload", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_audit_payload)),
     METH_FASTCALL | METH_KEYWORDS,
     "audit_payload($self, payload_bytes)\n--\n\nSynchronous zero-copy payload audit gate"},
    {"audit_payload_async",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_audit_payload_async)),
     METH_FASTCALL | METH_KEYWORDS,
     "audit_payload_async($self, payload_bytes)\n--\n\nAsynchronous non-blocking payload audit "
     "gate for the workers of asynchronous web services"},
    {"version", method_version, METH_NOARGS, "version($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("TarvexEngine()\n--\n\nThe core governance engine.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

PyType_Spec engine_spec = {
    "builtins.TarvexEngine",
    static_cast<int>(sizeof(TarvexEngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    engine_slots,
};

}  // namespace

PyTypeObject* engine_type() noexcept { return g_engine_type; }

TarvexEngineObject* as_engine(PyObject* self) {
  if (g_engine_type != nullptr && PyObject_TypeCheck(self, g_engine_type)) {
    return reinterpret_cast<TarvexEngineObject*>(self);
  }
  const std::string name = type_qualname(self);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'TarvexEngine'", name.c_str());
  return nullptr;
}

PyObject* create_engine_type() {
  PyObject* type = PyType_FromSpec(&engine_spec);
  if (type != nullptr) g_engine_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace tarvex::py
