// The offline journal for an uploader and for the trail's writer: what is
// pending, appends of several records at once, and marking up to the last
// record sent.
//
//   journal_pending(path, /) -> list[tuple[str, str, str, str]]
//       the pending records (entry ID, time, chain hash, signature) in file
//       order; a missing or unreadable journal has none.
//   journal_append(path, records, /) -> None
//       appends the records (a sequence of such 4-tuples of str) with one
//       write, durable when it returns (group commit, ledger/queue.hpp).
//   trail_commit(fd, path, records, /) -> None
//       forces the trail's file `fd` to disk while the records are appended
//       to the journal at `path` (both durable when it returns, the two
//       syncs overlapping); OSError for the first that failed.
//   journal_mark_synced_through(path, entry_id, /) -> int
//       marks the pending records up to and including `entry_id`, the ones
//       queued after it staying pending; the number marked.
// Failures raise OSError with the journal's messages. The interpreter lock
// is released while the journal is locked, written, synced or read.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "ledger/queue.hpp"

namespace tarvex::py::native {

namespace {

// Runs body() without the interpreter lock.
template <typename Body>
auto unlocked(Body&& body) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    auto result = body();
    PyEval_RestoreThread(state);
    return result;
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
}

PyObject* journal_pending(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "s:journal_pending", &path)) return nullptr;
    const ledger::PersistentLedgerQueue queue{std::string(path)};
    std::vector<ledger::DacJournalEntry> entries =
        unlocked([&] { return queue.get_pending_entries(); });
    PyRef list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ledger::DacJournalEntry& entry = entries[i];
      PyRef item = tuple_of({new_str(entry.entry_id).release(),
                             new_str(entry.timestamp_utc).release(),
                             new_str(entry.chain_hash).release(),
                             new_str(entry.signature).release()});
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
  });
}

// The records of a journal_append() or trail_commit() call; false with the
// error set.
bool read_records(PyObject* records, std::vector<ledger::DacJournalEntry>& entries) {
  PyRef items(PySequence_Fast(records, "journal_append: records must be a sequence"));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Size(items.get());
  if (count < 0) return false;
  entries.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef record(PySequence_GetItem(items.get(), i));
    if (!record) return false;
    const char* fields[4] = {};
    if (!PyArg_ParseTuple(record.get(), "ssss:journal_append", &fields[0], &fields[1],
                          &fields[2], &fields[3])) {
      return false;
    }
    entries.push_back({fields[0], fields[1], fields[2], fields[3], false});
  }
  return true;
}

PyObject* trail_commit(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    int fd = -1;
    const char* path = nullptr;
    PyObject* records = nullptr;
    if (!PyArg_ParseTuple(args, "isO:trail_commit", &fd, &path, &records)) return nullptr;
    std::vector<ledger::DacJournalEntry> entries;
    if (!read_records(records, entries)) return nullptr;
    const ledger::PersistentLedgerQueue queue{std::string(path)};
    int sync_error = 0;
    std::optional<ledger::IoError> journal_error;
    unlocked([&] {
      std::thread journal;
      if (!entries.empty()) {
        try {
          journal = std::thread([&] { journal_error = queue.enqueue_blocks(entries); });
        } catch (const std::system_error&) {
          journal_error = queue.enqueue_blocks(entries);  // no thread: one after the other
        }
      }
      int rc;
      do {
        rc = ::fdatasync(fd);
      } while (rc != 0 && errno == EINTR);
      sync_error = rc == 0 ? 0 : errno;
      if (journal.joinable()) journal.join();
      return 0;
    });
    if (sync_error != 0) {
      errno = sync_error;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (journal_error) {
      raise_core_failure(CoreFailure::journal_write, journal_error->describe(),
                         journal_error->os_error);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* journal_append(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* path = nullptr;
    PyObject* records = nullptr;
    if (!PyArg_ParseTuple(args, "sO:journal_append", &path, &records)) return nullptr;
    PyRef items(PySequence_Fast(records, "journal_append: records must be a sequence"));
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Size(items.get());
    if (count < 0) return nullptr;
    std::vector<ledger::DacJournalEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef record(PySequence_GetItem(items.get(), i));
      if (!record) return nullptr;
      const char* fields[4] = {};
      if (!PyArg_ParseTuple(record.get(), "ssss:journal_append", &fields[0], &fields[1],
                            &fields[2], &fields[3])) {
        return nullptr;
      }
      entries.push_back({fields[0], fields[1], fields[2], fields[3], false});
    }
    const ledger::PersistentLedgerQueue queue{std::string(path)};
    std::optional<ledger::IoError> error =
        unlocked([&] { return queue.enqueue_blocks(entries); });
    if (error) {
      raise_core_failure(CoreFailure::journal_write, error->describe(), error->os_error);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* journal_mark_synced_through(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* path = nullptr;
    const char* entry_id = nullptr;
    if (!PyArg_ParseTuple(args, "ss:journal_mark_synced_through", &path, &entry_id)) {
      return nullptr;
    }
    const ledger::PersistentLedgerQueue queue{std::string(path)};
    const std::string through(entry_id);
    ledger::MarkResult result = unlocked([&] { return queue.mark_synced_through(through); });
    if (result.error) {
      raise_core_failure(CoreFailure::journal_flush, result.error->describe(),
                         result.error->os_error);
      return nullptr;
    }
    return new_uint(result.marked).release();
  });
}

PyMethodDef kMethods[] = {
    {"journal_pending", journal_pending, METH_VARARGS,
     "journal_pending(path, /)\n--\n\nThe journal's pending records, in file order."},
    {"journal_append", journal_append, METH_VARARGS,
     "journal_append(path, records, /)\n--\n\nAppends records durably, with one write."},
    {"trail_commit", trail_commit, METH_VARARGS,
     "trail_commit(fd, path, records, /)\n--\n\n"
     "Syncs the trail's file while the records are appended to the journal."},
    {"journal_mark_synced_through", journal_mark_synced_through, METH_VARARGS,
     "journal_mark_synced_through(path, entry_id, /)\n--\n\n"
     "Marks the pending records up to and including entry_id synchronised."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_journal(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
