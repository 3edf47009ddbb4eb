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

#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"
#include "binding/shared/errors.hpp"
#include "binding/shared/released_lock.hpp"
#include "ledger/queue.hpp"

namespace tarvex::py {

namespace {

void raise_journal_error(CoreFailure failure, const ledger::IoError& error) {
  raise_core_failure(failure, error.describe(), error.os_error);
}

// The lock wait for one call: its bound, and a signal check that takes the
// interpreter lock back for the moment it needs. Made with the lock held.
class UnlockedCall {
 public:
  UnlockedCall() { wait_.timeout = timeout_from_environment(); }

  // Runs body(wait) without the interpreter lock.
  template <typename Body>
  auto run(Body&& body) {
    ReleasedLock unlocked;
    wait_.keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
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
};

// Raises the error of a failed append or flush: the pending signal's
// exception when the wait was interrupted (already set), else OSError.
void raise_failure(CoreFailure failure, const ledger::IoError& error) {
  if (error.interrupted && PyErr_Occurred()) return;
  raise_journal_error(failure, error);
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
          raise_failure(CoreFailure::journal_write, *error);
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
      raise_failure(CoreFailure::journal_flush, *result.error);
      return PyRef();
    }
    return new_uint(result.marked);
  });
}

}  // namespace tarvex::py
