// The command's scan: the built-in pattern set over an explicit list of
// files, chosen by the caller (tarvex.scanning.selection), or over text in memory.
//
//   scan_files(paths: list[bytes]) -> list[tuple[int, list[tuple[int, int, str]]] | None]
//       one entry per path, in order: (lines scanned, matching lines) where
//       each matching line is (line number, pattern mask, trimmed line text);
//       None where the file was not read (not a readable regular file, or
//       not valid UTF-8: the caller reads those itself and uses scan_text).
//   scan_text(text: bytes | str) -> tuple[int, list[tuple[int, int, str]]]
//       the same for text in memory; bytes that are not UTF-8 are read
//       lossily (U+FFFD) before matching.
//   select_tree(root, prefix, ignore_files, includes, excludes,
//               use_ignore_files, text_extensions, text_names, scan=False)
//       -> (files: list[bytes], deep_files: list[tuple[bytes, bytes]],
//           skipped: dict[str, int][, records])
//       the command's file selection below directory `root` (bytes), for
//       tarvex.scanning.selection. prefix: root relative to the repository root with a
//       trailing slash (b"" at the root or outside a repository);
//       ignore_files: (base, text) pairs of the ignore files that apply from
//       above root, lowest precedence first; includes, excludes: globs
//       (bytes, gitignore syntax) matched against paths relative to root;
//       text_extensions, text_names: the default set of text files, in lower
//       case. deep_files are (directory, name) pairs for files whose path is
//       too long for the system. With scan, records holds scan_files' entry
//       for each of files, each file read on the scan pool as soon as its
//       directory is listed. With scan=2 the records stay native:
//       records is then (handle, lines, matched) where handle holds them
//       (tarvex._native.make_findings reads it), lines is each file's line
//       count or None where scan_files would give None, and matched a bytes
//       object with 1 for each file that has matching lines, else 0.
//
// Bit i of a mask is set when built-in pattern i (BUILTIN_PATTERNS) matched
// on the line. The files are read on the scan pool with the interpreter lock
// released; a pending signal (Ctrl-C) stops the scan and raises.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "matcher/pattern_set.hpp"
#include "scanner/file_selection.hpp"
#include "scanner/scan.hpp"

namespace tarvex::py::native {

namespace {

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

constexpr const char* kRecordsName = "tarvex._native.scan_records";

void free_records(PyObject* capsule) {
  delete static_cast<ScanRecords*>(PyCapsule_GetPointer(capsule, kRecordsName));
}

// (handle, lines, matched) for records kept natively.
PyRef new_native_records(std::vector<std::optional<scanner::ScannedFileResult>>&& records) {
  const auto count = static_cast<Py_ssize_t>(records.size());
  PyRef lines(PyList_New(count));
  PyRef matched(PyBytes_FromStringAndSize(nullptr, count));
  if (!lines || !matched) return PyRef();
  char* flags = PyBytes_AsString(matched.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto& slot = records[static_cast<std::size_t>(i)];
    PyRef item = slot ? new_uint(slot->lines_scanned) : PyRef::borrow(Py_None);
    if (!item) return PyRef();
    PyList_SetItem(lines.get(), i, item.release());
    flags[i] = static_cast<char>(slot && !slot->violations.empty() ? 1 : 0);
  }
  auto owned = std::make_unique<ScanRecords>(std::move(records));
  PyRef handle(PyCapsule_New(owned.get(), kRecordsName, free_records));
  if (!handle) return PyRef();
  owned.release();  // the capsule owns it now
  return PyRef(PyTuple_Pack(3, handle.get(), lines.get(), matched.get()));
}

PyObject* scan_files(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    const PatternSet* set = shared_patterns();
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
    const PatternSet* set = shared_patterns();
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

// Each item of a sequence of bytes, handed to `take`; false with the error set.
template <typename Take>
bool each_bytes(PyObject* sequence, const char* name, Take&& take) {
  PyRef items(PySequence_Fast(sequence, name));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Size(items.get());
  if (count < 0) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item(PySequence_GetItem(items.get(), i));
    if (!item) return false;
    std::optional<std::string_view> value = arg_bytes(item.get(), name);
    if (!value) return false;
    take(*value);
  }
  return true;
}

bool read_globs(PyObject* sequence, const char* name, std::vector<scanner::IgnoreRule>& out) {
  return each_bytes(sequence, name, [&](std::string_view glob) {
    scanner::SelectOptions::add_glob(out, glob);
  });
}

// The (base, text) pairs of the ignore files from above the root.
bool read_ignore_files(PyObject* sequence, scanner::SelectOptions& options) {
  PyRef pairs(PySequence_Fast(sequence, "ignore_files must be a list of (base, text)"));
  if (!pairs) return false;
  const Py_ssize_t count = PySequence_Size(pairs.get());
  if (count < 0) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef pair(PySequence_GetItem(pairs.get(), i));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
      return raise_argument_error("ignore_files must be a list of (base, text)");
    }
    std::optional<std::string_view> base = arg_bytes(PyTuple_GetItem(pair.get(), 0), "base");
    if (!base) return false;
    std::optional<std::string_view> text = arg_bytes(PyTuple_GetItem(pair.get(), 1), "text");
    if (!text) return false;
    options.inherit_ignore_file(*base, *text);
  }
  return true;
}

PyRef new_bytes(std::string_view data) {
  return PyRef(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// select_tree's arguments: the root, whether to scan, and the options.
struct SelectArguments {
  std::string root;
  int scan = 0;
  scanner::SelectOptions options;
};

bool parse_select(PyObject* args, SelectArguments& out) {
  PyObject* root = nullptr;
  PyObject* prefix = nullptr;
  PyObject* ignore_files = nullptr;
  PyObject* includes = nullptr;
  PyObject* excludes = nullptr;
  int use_ignore_files = 1;
  PyObject* extensions = nullptr;
  PyObject* names = nullptr;
  if (!PyArg_ParseTuple(args, "OOOOOpOO|i:select_tree", &root, &prefix, &ignore_files, &includes,
                        &excludes, &use_ignore_files, &extensions, &names, &out.scan)) {
    return false;
  }
  if (out.scan && shared_patterns() == nullptr) return false;
  std::optional<std::string_view> start = arg_bytes(root, "root");
  if (!start) return false;
  std::optional<std::string_view> relative = arg_bytes(prefix, "prefix");
  if (!relative) return false;
  out.root = std::string(*start);
  scanner::SelectOptions& options = out.options;
  options.prefix = std::string(*relative);
  options.use_ignore_files = use_ignore_files != 0;
  return read_ignore_files(ignore_files, options) &&
         read_globs(includes, "includes", options.includes) &&
         read_globs(excludes, "excludes", options.excludes) &&
         each_bytes(extensions, "text_extensions",
                    [&](std::string_view e) { options.text_extensions.emplace(e); }) &&
         each_bytes(names, "text_names", [&](std::string_view n) { options.text_names.emplace(n); });
}

// (files, deep_files, skipped) of a selection.
PyRef new_selection(const scanner::TreeSelection& chosen) {
  PyRef files(PyList_New(static_cast<Py_ssize_t>(chosen.files.size())));
  if (!files) return PyRef();
  for (std::size_t i = 0; i < chosen.files.size(); ++i) {
    PyRef path = new_bytes(chosen.files[i]);
    if (!path) return PyRef();
    PyList_SetItem(files.get(), static_cast<Py_ssize_t>(i), path.release());
  }
  PyRef deep(PyList_New(static_cast<Py_ssize_t>(chosen.deep_files.size())));
  if (!deep) return PyRef();
  for (std::size_t i = 0; i < chosen.deep_files.size(); ++i) {
    PyRef directory = new_bytes(chosen.deep_files[i].first);
    PyRef name = new_bytes(chosen.deep_files[i].second);
    if (!directory || !name) return PyRef();
    PyRef pair(PyTuple_Pack(2, directory.get(), name.get()));
    if (!pair) return PyRef();
    PyList_SetItem(deep.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  PyRef skipped(PyDict_New());
  if (!skipped) return PyRef();
  for (std::size_t i = 0; i < std::size(scanner::kSkipReasons); ++i) {
    if (chosen.skipped[i] == 0) continue;
    PyRef count = new_uint(chosen.skipped[i]);
    if (!count || PyDict_SetItemString(skipped.get(), scanner::kSkipReasons[i], count.get()) != 0) {
      return PyRef();
    }
  }
  return PyRef(PyTuple_Pack(3, files.get(), deep.get(), skipped.get()));
}

// The records of a scan: natively kept (scan == 2) or as scan_files' entries.
PyRef new_scan_records(std::vector<std::optional<scanner::ScannedFileResult>>&& records, int scan) {
  if (scan == 2) return new_native_records(std::move(records));
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyRef item = records[i] ? new_record(*records[i]) : PyRef::borrow(Py_None);
    if (!item) return PyRef();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyObject* select_tree(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    SelectArguments request;
    if (!parse_select(args, request)) return nullptr;
    const PatternSet* set = request.scan ? shared_patterns() : nullptr;
    std::optional<scanner::DirectoryScanner::SelectedScan> done = [&] {
      ReleasedLock unlocked;
      scanner::ScanControl control;
      control.keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
      return scanner::DirectoryScanner::select(request.root, request.options, set, control);
    }();
    if (!done) return nullptr;  // stopped: the signal's exception is set
    PyRef selection = new_selection(done->selection);
    if (!selection || set == nullptr) return selection.release();
    PyRef records = new_scan_records(std::move(done->records), request.scan);
    if (!records) return nullptr;
    return PyTuple_Pack(4, PyTuple_GetItem(selection.get(), 0), PyTuple_GetItem(selection.get(), 1),
                        PyTuple_GetItem(selection.get(), 2), records.get());
  });
}

PyMethodDef kMethods[] = {
    {"select_tree", select_tree, METH_VARARGS,
     "select_tree(root, prefix, ignore_files, includes, excludes, use_ignore_files, "
     "text_extensions, text_names, scan=False, /)\n--\n\nThe files below directory root that a "
     "scan reads (paths as bytes), the files too deep for the system as (directory, name), "
     "counts of the entries left out by reason, and with scan, one scan_files record per file, "
     "each file read as soon as its directory is listed."},
    {"scan_files", scan_files, METH_O,
     "scan_files(paths, /)\n--\n\nMatching lines of each file (paths as bytes), in order; None "
     "for a file not read as UTF-8 text."},
    {"scan_text", scan_text, METH_O,
     "scan_text(text, /)\n--\n\nLines scanned and matching lines of text in memory (bytes are "
     "read lossily as UTF-8)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ScanRecords* scan_records(PyObject* handle) {
  if (!PyCapsule_IsValid(handle, kRecordsName)) {
    return raise_argument_error("not a handle of natively kept scan records"), nullptr;
  }
  return static_cast<const ScanRecords*>(PyCapsule_GetPointer(handle, kRecordsName));
}

bool add_scan(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
