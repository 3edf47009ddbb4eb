// queue_dac_block, get_pending_ledger_count, flush_offline_queue: the offline
// journal of DAC blocks.
#include <string>

#include "lib/convert.hpp"
#include "lib/engine_object.hpp"
#include "ledger/queue.hpp"

namespace tarvex::py {

namespace {

// Raises OSError with the single argument `prefix` + the error's text. An
// error with a number gets the subclass the interpreter maps it to (for
// example FileNotFoundError) and `errno` set; `strerror` stays None so that
// str() of the exception is the message alone.
void raise_journal_error(const char* prefix, const ledger::IoError& error) {
  const std::string message = prefix + error.describe();
  PyObject* type = PyExc_OSError;
  PyRef mapped;  // OSError(errno, text) picks the subclass; only its type is kept
  if (error.os_error != 0) {
    mapped = PyRef(PyObject_CallFunction(PyExc_OSError, "is", error.os_error, ""));
    if (!mapped) return;
    type = reinterpret_cast<PyObject*>(Py_TYPE(mapped.get()));
  }
  // The system's text may be localised: never fail on its encoding.
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "replace"));
  if (!text) return;
  PyRef exception(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!exception) return;
  if (error.os_error != 0) {
    PyRef code(PyLong_FromLong(error.os_error));
    if (!code || PyObject_SetAttrString(exception.get(), "errno", code.get()) != 0) return;
  }
  PyErr_SetObject(type, exception.get());
}

}  // namespace

PyObject* method_queue_dac_block(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr const char* kParams[] = {"entry_id", "timestamp", "chain_hash", "signature"};
  return engine_method(
      "TarvexEngine.queue_dac_block()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        const auto args = arg_strs(argv, kParams);
        if (!args) return PyRef();
        const auto [entry_id, timestamp, chain_hash, signature] = *args;
        const ledger::DacJournalEntry entry{std::string(entry_id), std::string(timestamp),
                                            std::string(chain_hash), std::string(signature)};
        if (std::optional<ledger::IoError> error = engine.ledger_queue.enqueue_block(entry)) {
          raise_journal_error("Failed to write ledger journal: ", *error);
          return PyRef();
        }
        return new_bool(true);
      });
}

PyObject* method_get_pending_ledger_count(PyObject* self, PyObject*) {
  return engine_method_noargs(self, [](const EngineRecord& engine) {
    return new_uint(engine.ledger_queue.count_pending());
  });
}

PyObject* method_flush_offline_queue(PyObject* self, PyObject*) {
  return engine_method_noargs(self, [](const EngineRecord& engine) -> PyRef {
    const ledger::MarkResult result = engine.ledger_queue.mark_all_synced();
    if (result.error) {
      raise_journal_error("Failed to flush ledger queue: ", *result.error);
      return PyRef();
    }
    return new_uint(result.marked);
  });
}

}  // namespace tarvex::py
