// The command's scan: the built-in pattern set over an explicit list of
// files, chosen by the caller (tarvex.selection), or over text in memory.
//
//   scan_files(paths: list[bytes]) -> list[tuple[int, list[tuple[int, int, str]]] | None]
//       one entry per path, in order: (lines scanned, matching lines) where
//       each matching line is (line number, pattern mask, trimmed line text);
//       None where the file was not read (not a readable regular file, or
//       not valid UTF-8: the caller reads those itself and uses scan_text).
//   scan_text(text: bytes | str) -> tuple[int, list[tuple[int, int, str]]]
//       the same for text in memory; bytes that are not UTF-8 are read
//       lossily (U+FFFD) before matching.
//
// Bit i of a mask is set when built-in pattern i (BUILTIN_PATTERNS) matched
// on the line. The files are read on the scan pool with the interpreter lock
// released; a pending signal (Ctrl-C) stops the scan and raises.
#include <optional>
#include <string>
#include <vector>

#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/native.hpp"
#include "lib/released_lock.hpp"
#include "matcher/pattern_set.hpp"
#include "scanner/scan.hpp"

namespace tarvex::py::native {

namespace {

// The process-wide pattern set; null with RuntimeError set when it failed.
const PatternSet* patterns() {
  PatternSet::Created created = PatternSet::shared();
  if (!created) {
    PyErr_Format(PyExc_RuntimeError, "the built-in patterns failed to compile: %s",
                 created.error().c_str());
    return nullptr;
  }
  return created->get();  // the shared set lives as long as the process
}

PyRef new_lines(const scanner::ScannedFileResult& record) {
  PyRef lines(PyList_New(static_cast<Py_ssize_t>(record.violations.size())));
  if (!lines) return lines;
  Py_ssize_t at = 0;
  for (const scanner::LineViolationMatch& match : record.violations) {
    PyRef number = new_uint(match.line_number);
    PyRef mask = new_uint(match.matched_pattern_indices);
    PyRef text = new_str(match.line_content);
    if (!number || !mask || !text) return PyRef();
    PyRef item(PyTuple_Pack(3, number.get(), mask.get(), text.get()));
    if (!item) return PyRef();
    PyList_SetItem(lines.get(), at++, item.release());  // steals the reference
  }
  return lines;
}

PyRef new_record(const scanner::ScannedFileResult& record) {
  PyRef count = new_uint(record.lines_scanned);
  PyRef lines = new_lines(record);
  if (!count || !lines) return PyRef();
  return PyRef(PyTuple_Pack(2, count.get(), lines.get()));
}

PyObject* scan_files(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    const PatternSet* set = patterns();
    if (set == nullptr) return nullptr;
    PyRef sequence(PySequence_Fast(arg, "scan_files() takes a list of paths as bytes"));
    if (!sequence) return nullptr;
    const Py_ssize_t count = PySequence_Size(sequence.get());
    if (count < 0) return nullptr;
    std::vector<std::string> files;
    files.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item(PySequence_GetItem(sequence.get(), i));
      if (!item) return nullptr;
      std::optional<std::string_view> path = arg_bytes(item.get(), "paths");
      if (!path) return nullptr;
      files.emplace_back(*path);
    }
    // The workers never need the interpreter; this thread takes it back only
    // to look for signals between waits.
    auto slots = [&] {
      ReleasedLock unlocked;
      scanner::ScanControl control;
      control.keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
      return scanner::DirectoryScanner::scan_each(files, *set, control);
    }();
    if (!slots) return nullptr;  // stopped: the signal's exception is set
    PyRef out(PyList_New(count));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      const std::optional<scanner::ScannedFileResult>& slot = (*slots)[static_cast<std::size_t>(i)];
      PyRef item = slot ? new_record(*slot) : PyRef::borrow(Py_None);
      if (!item) return nullptr;
      PyList_SetItem(out.get(), i, item.release());
    }
    return out.release();
  });
}

PyObject* scan_text(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    const PatternSet* set = patterns();
    if (set == nullptr) return nullptr;
    std::optional<std::string_view> text =
        PyBytes_Check(arg) ? arg_bytes(arg, "text") : arg_str(arg, "text");
    if (!text) return nullptr;
    // The text object stays alive (and unchanged: str and bytes are
    // immutable) while the lock is released.
    const scanner::ScannedFileResult record = [&] {
      ReleasedLock unlocked;
      return scanner::DirectoryScanner::search_text(*text, *set);
    }();
    return new_record(record).release();
  });
}

PyMethodDef kMethods[] = {
    {"scan_files", scan_files, METH_O,
     "scan_files(paths, /)\n--\n\nMatching lines of each file (paths as bytes), in order; None "
     "for a file not read as UTF-8 text."},
    {"scan_text", scan_text, METH_O,
     "scan_text(text, /)\n--\n\nLines scanned and matching lines of text in memory (bytes are "
     "read lossily as UTF-8)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_scan(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
