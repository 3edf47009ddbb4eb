// queue_dac_block, get_pending_ledger_count, flush_offline_queue: the offline
// journal of DAC blocks.
#include "lib/convert.hpp"
#include "lib/engine_object.hpp"
#include "lib/errors.hpp"
#include "ledger/queue.hpp"

namespace tarvex::py {

namespace {

void raise_journal_error(CoreFailure failure, const ledger::IoError& error) {
  raise_core_failure(failure, error.describe(), error.os_error);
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
          raise_journal_error(CoreFailure::journal_write, *error);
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
      raise_journal_error(CoreFailure::journal_flush, *result.error);
      return PyRef();
    }
    return new_uint(result.marked);
  });
}

}  // namespace tarvex::py
