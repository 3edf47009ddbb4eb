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

#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"

namespace tarvex::py {

namespace {

// Stays null until create_engine_type() succeeds; as_engine() checks it, so until then every
// method call fails with the conversion TypeError.
PyTypeObject* g_engine_type = nullptr;  // owned by the module once created

// --- construction and destruction ---

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // An empty parameter list makes any positional or keyword argument an error, so TarvexEngine()
    // takes none.
    if (!bind_tuple("TarvexEngine.__new__()", {}, args, kwargs, nullptr)) return nullptr;
    // Ctrl-C during a long read of the mitigation file stops the construction.
    Result<EngineRecord> build =
        build_engine_record([] { return PyErr_CheckSignals() == 0; });
    // Checked before the build result: a Python error raised during the build, such as
    // KeyboardInterrupt caught by PyErr_CheckSignals in the callback, is returned as it stands
    // instead of being replaced by the core-failure error below.
    if (PyErr_Occurred()) return nullptr;
    if (!build) {
      raise_core_failure(CoreFailure::pattern_compilation, build.error());
      return nullptr;
    }
    // The record is moved to the heap before the object exists; if alloc fails, the unique_ptr
    // frees it, so no object is ever left without a record.
    auto record = std::make_unique<EngineRecord>(std::move(*build));
    // Allocates through the type's own tp_alloc slot, which sizes the object from engine_spec's
    // basicsize.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (object == nullptr) return nullptr;  // the record is released on the way out
    auto* engine = reinterpret_cast<TarvexEngineObject*>(object);
    engine->record = record.release();
    // No method is running on a fresh object; EngineBorrow counts up and down from here.
    engine->borrows = 0;
    return object;
  });
}

void engine_dealloc(PyObject* self) {
  auto* engine = reinterpret_cast<TarvexEngineObject*>(self);
  guarded_dealloc(self, [&] {
    // The field is nulled before the delete, so the object never points at a freed record while
    // the record's destructor runs.
    EngineRecord* record = engine->record;
    engine->record = nullptr;
    delete record;
  });
  // The type is read before free_slot(), because self's memory is gone afterwards; the type
  // reference is dropped only after the free.
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// --- methods ---

PyObject* method_version(PyObject* self, PyObject*) {
  return engine_method_noargs(self, [](const EngineRecord& engine) {
    // Runs inside engine_method_noargs, so `self` is already checked and borrowed; the result is a
    // new str of the engine's version string.
    return new_str(engine.version);
  });
}

// METH_FASTCALL | METH_KEYWORDS functions go into PyMethodDef as PyCFunction.
PyCFunction fastcall(FastcallMethod* method) {
  // Going through void (*)() converts between two unrelated function types without a direct cast;
  // Python calls the function back with the FastcallMethod signature that METH_FASTCALL |
  // METH_KEYWORDS selects.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

// Registration order is part of the interface; methods join at their place.
PyMethodDef engine_methods[] = {
    {"scan_directory_detailed", fastcall(method_scan_directory_detailed),
     METH_FASTCALL | METH_KEYWORDS,
     "scan_directory_detailed($self, dir_path)\n--\n\nDetailed code scanner returning "
     "file_path:line_number findings and multi-jurisdiction rule IDs"},
    {"generate_keypair", method_generate_keypair, METH_NOARGS,
     "generate_keypair($self)\n--\n\nGenerate fresh Ed25519 keypair for local identity"},
    {"sign_ed25519", fastcall(method_sign_ed25519), METH_FASTCALL | METH_KEYWORDS,
     "sign_ed25519($self, chain_hash, private_key_hex)\n--\n\n"
     "Asymmetrically sign DAC block hash with local Ed25519 private key"},
    {"verify_ed25519", fastcall(method_verify_ed25519), METH_FASTCALL | METH_KEYWORDS,
     "verify_ed25519($self, chain_hash, signature_hex, public_key_hex)\n--\n\n"
     "Verify Ed25519 signature in constant time with public key"},
    {"generate_healing_payload", fastcall(method_generate_healing_payload),
     METH_FASTCALL | METH_KEYWORDS,
     "generate_healing_payload($self, rule_id, default_name, severity, statute_ref)\n--\n\n"
     "Generate dynamic domain-agnostic self-healing payload for a rule violation"},
    {"load_rules_from_dir", fastcall(method_load_rules_from_dir), METH_FASTCALL | METH_KEYWORDS,
     "load_rules_from_dir($self, gov_dir)\n--\n\n"
     "Dynamically load and parse all .tarvex rules from governance directory"},
    {"audit_payload", fastcall(method_audit_payload), METH_FASTCALL | METH_KEYWORDS,
     "audit_payload($self, payload_bytes)\n--\n\nSynchronous zero-copy payload audit gate"},
    {"audit_payload_async", fastcall(method_audit_payload_async), METH_FASTCALL | METH_KEYWORDS,
     "audit_payload_async($self, payload_bytes)\n--\n\nAsynchronous non-blocking payload audit "
     "gate for the workers of asynchronous web services"},
    {"queue_dac_block", fastcall(method_queue_dac_block), METH_FASTCALL | METH_KEYWORDS,
     "queue_dac_block($self, entry_id, timestamp, chain_hash, signature)\n--\n\n"
     "Enqueue signed DAC block into persistent offline journal"},
    {"get_pending_ledger_count", method_get_pending_ledger_count, METH_NOARGS,
     "get_pending_ledger_count($self)\n--\n\nReturn total pending unsynced DAC blocks queued on local disk"},
    {"flush_offline_queue", method_flush_offline_queue, METH_NOARGS,
     "flush_offline_queue($self)\n--\n\n"
     "Mark all queued local journal blocks as synced after hub connection recovers"},
    {"scan_directory", fastcall(method_scan_directory), METH_FASTCALL | METH_KEYWORDS,
     "scan_directory($self, dir_path)\n--\n\nParallel multi-threaded zero-copy directory scanner"},
    {"sign_chain_hash", fastcall(method_sign_chain_hash), METH_FASTCALL | METH_KEYWORDS,
     "sign_chain_hash($self, chain_hash, secret_key)\n--\n\n"
     "Sign DAC block hash with HMAC-SHA256 (hub-connected mode)"},
    {"verify_chain_hash", fastcall(method_verify_chain_hash), METH_FASTCALL | METH_KEYWORDS,
     "verify_chain_hash($self, chain_hash, signature, secret_key)\n--\n\n"
     "Verify HMAC-SHA256 DAC block hash signature"},
    {"get_statutory_mappings", fastcall(method_get_statutory_mappings),
     METH_FASTCALL | METH_KEYWORDS,
     "get_statutory_mappings($self, rule_id)\n--\n\n"
     "Look up statutory legal mappings for a given rule ID"},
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

// Fields are name, basicsize, itemsize (0: fixed size) and flags; leaving out Py_TPFLAGS_BASETYPE
// and Py_TPFLAGS_HAVE_GC is what makes the type final and keeps it out of the cyclic collector.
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
  // PyObject_TypeCheck would also accept subtypes, but since the type cannot be subclassed only
  // exact instances pass.
  if (g_engine_type != nullptr && PyObject_TypeCheck(self, g_engine_type)) {
    return reinterpret_cast<TarvexEngineObject*>(self);
  }
  // The qualified name of the object's type goes into the message, for example "'str' object
  // cannot be converted to 'TarvexEngine'".
  const std::string name = type_qualname(self);
  raise_argument_error("'%s' object cannot be converted to 'TarvexEngine'", name.c_str());
  return nullptr;
}

PyObject* create_engine_type() {
  PyObject* type = PyType_FromSpec(&engine_spec);
  // Only a borrowed pointer is kept here; the new reference goes to the caller, and if creation
  // fails the global stays null.
  if (type != nullptr) g_engine_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace tarvex::py
