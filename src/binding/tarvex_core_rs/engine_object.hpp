// The TarvexEngine object and the frame every method runs in.
//
// A method is four steps: bind the arguments, check and borrow `self`,
// convert the arguments, call the core and build the result. engine_method()
// does the first two and runs the rest inside guarded(), so a method body is
//
//   return engine_method("TarvexEngine.name()", kParams, self, args, nargs,
//                        kwnames, [&](const EngineRecord& engine, PyObject** argv) {
//     auto text = arg_str(argv[0], "text");  // convert
//     if (!text) return PyRef();
//     return build_result(core_call(engine, *text));
//   });
#pragma once

#include <cstddef>
#include <span>

#include "engine/engine_record.hpp"
#include "binding/shared/arguments.hpp"
#include "binding/shared/errors.hpp"
#include "binding/shared/pyref.hpp"

namespace tarvex::py {

struct TarvexEngineObject {
  PyObject_HEAD
  EngineRecord* record;  // owned; built before the object, freed by dealloc
  std::size_t borrows;   // methods running on this object (re-entrant calls nest)
};

// The TarvexEngine type (borrowed), once the module has created it.
PyTypeObject* engine_type() noexcept;

// Holds a shared borrow of the engine for the duration of a method.
class EngineBorrow {
 public:
  explicit EngineBorrow(TarvexEngineObject* self) noexcept : self_(self) { ++self_->borrows; }
  ~EngineBorrow() { --self_->borrows; }
  EngineBorrow(const EngineBorrow&) = delete;
  EngineBorrow& operator=(const EngineBorrow&) = delete;
  const EngineRecord& record() const noexcept { return *self_->record; }

 private:
  TarvexEngineObject* self_;
};

// The engine behind `self`, or null with TypeError
// "'<name>' object cannot be converted to 'TarvexEngine'".
TarvexEngineObject* as_engine(PyObject* self);

// Bind, borrow, then body(record, argv) -> PyRef inside guarded().
template <std::size_t N, typename Body>
PyObject* engine_method(const char* full, const char* const (&params)[N], PyObject* self,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body,
                        std::source_location where = std::source_location::current()) noexcept {
  return guarded(
      [&]() -> PyObject* {
        PyObject* argv[N];
        if (!bind_fastcall(full, std::span<const char* const>(params, N), args, nargs, kwnames,
                           argv)) {
          return nullptr;
        }
        TarvexEngineObject* engine = as_engine(self);
        if (engine == nullptr) return nullptr;
        EngineBorrow borrow(engine);
        return body(borrow.record(), argv).release();
      },
      where);
}

// The same for no-argument methods (registered METH_NOARGS).
template <typename Body>
PyObject* engine_method_noargs(PyObject* self, Body&& body,
                               std::source_location where = std::source_location::current()) noexcept {
  return guarded(
      [&]() -> PyObject* {
        TarvexEngineObject* engine = as_engine(self);
        if (engine == nullptr) return nullptr;
        EngineBorrow borrow(engine);
        return body(borrow.record()).release();
      },
      where);
}

// The two calling conventions of the engine's methods: METH_FASTCALL |
// METH_KEYWORDS, and METH_NOARGS (whose second argument is always null).
using FastcallMethod = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
using NoargsMethod = PyObject*(PyObject* self, PyObject* unused);

// The method functions, one per engine method (defined beside their module's
// conversions: methods_<module>.cpp).
FastcallMethod method_scan_directory_detailed;
NoargsMethod method_generate_keypair;
FastcallMethod method_sign_ed25519;
FastcallMethod method_verify_ed25519;
FastcallMethod method_generate_healing_payload;
FastcallMethod method_load_rules_from_dir;
FastcallMethod method_audit_payload;
FastcallMethod method_audit_payload_async;
FastcallMethod method_queue_dac_block;
NoargsMethod method_get_pending_ledger_count;
NoargsMethod method_flush_offline_queue;
FastcallMethod method_scan_directory;
FastcallMethod method_sign_chain_hash;
FastcallMethod method_verify_chain_hash;
FastcallMethod method_get_statutory_mappings;

// Creates the TarvexEngine heap type (new reference), or null with the error
// set. Called once, by the module initialiser (module.cpp).
PyObject* create_engine_type();

}  // namespace tarvex::py
