// queue_dac_block, get_pending_ledger_count, flush_offline_queue: the offline
// journal of DAC blocks.
//
// An append and a flush run without the interpreter lock, since they may wait
// for another process's hold on the journal's lock (ledger/queue.hpp): other
// threads go on meanwhile. The wait takes the interpreter lock back between
// attempts to check for signals, so Ctrl-C ends it with KeyboardInterrupt.
// The wait is bounded by the environment variable TARVEX_JOURNAL_LOCK_TIMEOUT
// (seconds, read at each call), else by ledger::kLockTimeout. The count takes
// no lock and keeps the interpreter lock.
#include <chrono>
#include <cmath>
#include <cstdlib>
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

// The lock wait for one call: its bound, and a signal check that takes the
// interpreter lock back for the moment it needs. Made with the lock held.
class UnlockedCall {
 public:
  UnlockedCall() {
    wait_.timeout = timeout_from_environment();
    wait_.keep_going = [this] {
      PyEval_RestoreThread(saved_);
      const bool go_on = PyErr_CheckSignals() == 0;  // a raised exception stays set
      saved_ = PyEval_SaveThread();
      return go_on;
    };
  }

  // Runs body(wait) without the interpreter lock.
  template <typename Body>
  auto run(Body&& body) {
    saved_ = PyEval_SaveThread();
    struct Restore {
      PyThreadState*& saved;
      ~Restore() { PyEval_RestoreThread(saved); }
    } restore{saved_};
    return body(static_cast<const ledger::LockWait&>(wait_));
  }

 private:
  static std::chrono::milliseconds timeout_from_environment() {
    const char* text = std::getenv("TARVEX_JOURNAL_LOCK_TIMEOUT");
    if (text == nullptr || *text == '\0') return ledger::kLockTimeout;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400.0 * 365) {
      return ledger::kLockTimeout;
    }
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
  }

  ledger::LockWait wait_;
  PyThreadState* saved_ = nullptr;
};

// Raises the error of a failed append or flush: the pending signal's
// exception when the wait was interrupted (already set), else OSError.
void raise_failure(const char* prefix, const ledger::IoError& error) {
  if (error.interrupted && PyErr_Occurred()) return;
  raise_journal_error(prefix, error);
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
        UnlockedCall call;
        const std::optional<ledger::IoError> error = call.run(
            [&](const ledger::LockWait& wait) { return engine.ledger_queue.enqueue_block(entry, wait); });
        if (error) {
          raise_failure("Failed to write ledger journal: ", *error);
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
    UnlockedCall call;
    const ledger::MarkResult result = call.run(
        [&](const ledger::LockWait& wait) { return engine.ledger_queue.mark_all_synced(wait); });
    if (result.error) {
      raise_failure("Failed to flush ledger queue: ", *result.error);
      return PyRef();
    }
    return new_uint(result.marked);
  });
}

}  // namespace tarvex::py
