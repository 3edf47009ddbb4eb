// tarvex._native.audit_json_lines: the audit of a whole JSON-lines file.
//
//   audit_json_lines(in_fd, out_fd, steps, /, threads=0, progress=None, block_bytes=0,
//                    csv_column=-1, csv_column_name="") -> dict
//
// Reads the regular file open as `in_fd`, audits the text that the field
// path `steps` (a list whose items are a key str, an index int, or None for
// every element) selects in each line, and writes one verdict line per row
// to `out_fd` (see batch/file_audit.hpp). With csv_column >= 0 the file is
// CSV instead: the header is skipped and each row's cell is the field at
// that index, `steps` the path into its JSON text (empty: the cell is the
// text); csv_column_name names it in messages. Returns the totals: rows,
// compliant, non_compliant, null_rows, error_rows, payload_bytes,
// non_compliant_by_rule (dict) and skipped (list of (line, reason)).
// `progress(input_bytes, rows, non_compliant)` is called about five times a
// second while the work goes on; an exception it raises stops the audit and
// is raised, as a signal's (Ctrl-C) is. A read or write failure raises
// OSError with its errno. The interpreter lock is released throughout.
#include <chrono>
#include <string>

#include "batch/file_audit.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/shared/pyref.hpp"
#include "binding/shared/released_lock.hpp"

namespace tarvex::py::native {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// The field path from its Python steps; false with TypeError set.
bool field_path(PyObject* steps, batch::FieldPath& path) {
  PyRef items(PySequence_Tuple(steps));
  if (!items) return false;
  const Py_ssize_t count = PyTuple_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GetItem(items.get(), i);
    batch::FieldStep step;
    if (item == Py_None) {
      step.kind = batch::FieldStep::Kind::kEvery;
    } else if (PyLong_Check(item)) {
      step.kind = batch::FieldStep::Kind::kIndex;
      step.index = PyLong_AsLongLong(item);
      if (step.index == -1 && PyErr_Occurred()) return false;
    } else if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (text == nullptr) return false;
      step.key.assign(text, static_cast<std::size_t>(size));
    } else {
      PyErr_Format(PyExc_TypeError, "steps[%zd]: expected str, int or None, not '%s'", i,
                   type_qualname(item).c_str());
      return false;
    }
    path.push_back(std::move(step));
  }
  return true;
}

bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef totals_dict(const batch::FileAuditTotals& t) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  PyRef by_rule(PyDict_New());
  if (!by_rule) return PyRef();
  for (const auto& [rule, rows] : t.non_compliant_by_rule) {
    PyRef count = new_uint(rows);
    if (!count || PyDict_SetItemString(by_rule.get(), rule.c_str(), count.get()) != 0) {
      return PyRef();
    }
  }
  PyRef skipped(PyList_New(static_cast<Py_ssize_t>(t.skipped.size())));
  if (!skipped) return PyRef();
  for (std::size_t i = 0; i < t.skipped.size(); ++i) {
    PyRef line = new_uint(t.skipped[i].line);
    PyRef reason = new_str(t.skipped[i].reason);
    if (!line || !reason) return PyRef();
    PyObject* pair = PyTuple_Pack(2, line.get(), reason.get());
    if (pair == nullptr) return PyRef();
    PyList_SetItem(skipped.get(), static_cast<Py_ssize_t>(i), pair);
  }
  if (!set_item(dict.get(), "rows", new_uint(t.rows)) ||
      !set_item(dict.get(), "compliant", new_uint(t.compliant)) ||
      !set_item(dict.get(), "non_compliant", new_uint(t.non_compliant)) ||
      !set_item(dict.get(), "null_rows", new_uint(t.null_rows)) ||
      !set_item(dict.get(), "error_rows", new_uint(t.error_rows)) ||
      !set_item(dict.get(), "payload_bytes", new_uint(t.payload_bytes)) ||
      !set_item(dict.get(), "non_compliant_by_rule", std::move(by_rule)) ||
      !set_item(dict.get(), "skipped", std::move(skipped))) {
    return PyRef();
  }
  return dict;
}

PyObject* audit_json_lines(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kKeywords[] = {"", "", "",
                                      "threads", "progress", "block_bytes",
                                      "csv_column", "csv_column_name", nullptr};
    int in_fd = -1, out_fd = -1;
    PyObject* steps = nullptr;
    Py_ssize_t threads = 0, block_bytes = 0, csv_column = -1;
    PyObject* progress = Py_None;
    const char* column_name = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iiO|nOnns:audit_json_lines",
                                     const_cast<char**>(kKeywords), &in_fd, &out_fd, &steps,
                                     &threads, &progress, &block_bytes, &csv_column,
                                     &column_name)) {
      return nullptr;
    }
    if (threads < 0) {
      raise_core_failure(CoreFailure::thread_count);
      return nullptr;
    }
    batch::FileAuditOptions options;
    if (!field_path(steps, options.path)) return nullptr;
    options.max_threads = static_cast<std::size_t>(threads);
    if (csv_column >= 0) {
      options.format = batch::FileAuditOptions::Format::kCsv;
      options.csv_column = static_cast<std::size_t>(csv_column);
      options.csv_column_name = column_name;
    }
    if (block_bytes > 0) options.block_bytes = static_cast<std::size_t>(block_bytes);
    const PatternSet* patterns = shared_patterns();
    if (patterns == nullptr) return nullptr;

    batch::FileAuditProgress counters;
    std::optional<Result<batch::FileAuditTotals, batch::FileAuditFailure>> result;
    {
      ReleasedLock unlocked;
      auto last_report = std::chrono::steady_clock::now();
      auto keep_going = [&]() {
        return unlocked.with_lock([&] {
          if (PyErr_CheckSignals() != 0) return false;
          if (progress == Py_None) return true;
          const auto now = std::chrono::steady_clock::now();
          if (now - last_report < kProgressInterval) return true;
          last_report = now;
          PyRef done(PyObject_CallFunction(
              progress, "KKK", static_cast<unsigned long long>(counters.input_bytes.load()),
              static_cast<unsigned long long>(counters.rows.load()),
              static_cast<unsigned long long>(counters.non_compliant.load())));
          return static_cast<bool>(done);
        });
      };
      result.emplace(batch::audit_json_lines(*patterns, in_fd, out_fd, options, counters,
                                             keep_going));
    }
    if (!*result) {
      const batch::FileAuditFailure& failure = result->error();
      if (failure.kind == batch::FileAuditFailure::Kind::kInterrupted) {
        if (!PyErr_Occurred()) raise_core_failure(CoreFailure::batch_interrupted);
      } else {
        raise_core_failure(CoreFailure::report_write, {}, failure.os_error);
      }
      return nullptr;
    }
    return totals_dict(**result).release();
  });
}

PyMethodDef kBatchFileMethods[] = {
    {"audit_json_lines",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(audit_json_lines)),
     METH_VARARGS | METH_KEYWORDS,
     "audit_json_lines(in_fd, out_fd, steps, /, threads=0, progress=None, block_bytes=0, "
     "csv_column=-1, csv_column_name='')\n--\n\n"
     "Audits the field of every line of a JSON-lines file; writes verdict lines; returns the "
     "totals."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_batch_file(PyObject* module) {
  return PyModule_AddFunctions(module, kBatchFileMethods) == 0;
}

}  // namespace tarvex::py::native
