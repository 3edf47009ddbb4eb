// The command's JSON report, rendered in the core (scanner/findings_report.hpp).
//
//   render_json(files, kinds, secret_kind, secret_filter, redact,
//               show_suppressed, compensated_sum, min_severity, baseline,
//               version, files_scanned, lines_scanned, filtered, skipped,
//               secret_check, fd=-1)
//       -> (report: bytes | None, reported: int, suppressed: int,
//           filtered: dict[str, int], by_kind: list[tuple[int, int, int]])
//   files: one (path: str, repo_path: bytes, builtin, custom) per file with
//       matching lines, in scan order. builtin: (handle, index) for a record
//       select_tree kept natively, a list of (line, mask, line text) as
//       scan_text gives them (lines already mapped for notebooks), or None;
//       custom: None or a list of (line, kind index, line text, spans), spans
//       a list of the (start, end) UTF-8 byte offsets of the rule's matches.
//   kinds: (kind_id, rule_id, title, name, reference, severity label,
//       severity rank, enabled) per built-in pattern by index, then per
//       custom rule.
//   baseline: None or {fingerprint: count}; filtered, skipped: lists of
//       (reason, count) counted before the report (skipped sorted).
//   secret_check(line: str) -> (spans: list[tuple[int, int]], has_values: bool,
//       all_placeholders: bool): the Python rules, asked (before the lock is
//       released) for secret lines that are not ASCII; spans are the credential
//       values' UTF-8 byte offsets.
//   by_kind: (severity rank, kind index, count) of the reported findings.
//   fd: where to write the report (an open file descriptor; report is then
//       None), or -1 to get it as bytes. A failed write raises OSError.
//
// The report is rendered and written with the interpreter lock released;
// signals are checked meanwhile, so Ctrl-C stops it with KeyboardInterrupt.
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include <unistd.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "matcher/pattern_set.hpp"
#include "scanner/findings_report.hpp"
#include "common/regular_file.hpp"
#include "scanner/scan.hpp"

namespace tarvex::py::native {

namespace {

// Item i of a sequence (a new reference; null with the error set).
PyRef item_at(PyObject* sequence, Py_ssize_t i) { return PyRef(PySequence_GetItem(sequence, i)); }

std::optional<std::uint64_t> arg_uint(PyObject* value) {
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return number;
}

// A list of (reason, count) pairs.
bool read_counts(PyObject* sequence, std::vector<std::pair<std::string, std::uint64_t>>& out) {
  PyRef items(PySequence_Fast(sequence, "counts must be a list of (reason, count)"));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef held = item_at(items.get(), i);
    if (!held) return false;
    PyObject* pair = held.get();
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      return raise_argument_error("counts must be a list of (reason, count)");
    }
    std::optional<std::string_view> reason = arg_str(PyTuple_GetItem(pair, 0), "reason");
    if (!reason) return false;
    std::optional<std::uint64_t> number = arg_uint(PyTuple_GetItem(pair, 1));
    if (!number) return false;
    out.emplace_back(std::string(*reason), *number);
  }
  return true;
}

bool read_kinds(PyObject* sequence, std::vector<scanner::ReportKind>& out) {
  PyRef items(PySequence_Fast(sequence, "kinds must be a list of tuples"));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef held = item_at(items.get(), i);
    if (!held) return false;
    PyObject* kind = held.get();
    const char* texts[6] = {};
    int severity = 0;
    int enabled = 1;
    if (!PyArg_ParseTuple(kind, "ssssssip:kinds", &texts[0], &texts[1], &texts[2], &texts[3],
                          &texts[4], &texts[5], &severity, &enabled)) {
      return false;
    }
    scanner::ReportKind entry;
    entry.kind_id = texts[0];
    entry.rule_id = texts[1];
    entry.title = texts[2];
    entry.name = texts[3];
    entry.reference = texts[4];
    entry.label = texts[5];
    entry.severity = severity;
    entry.enabled = enabled != 0;
    out.push_back(std::move(entry));
  }
  return true;
}

// A list of (start, end) byte offsets.
bool read_spans(PyObject* list, std::vector<scanner::Span>& out) {
  PyRef spans(PySequence_Fast(list, "spans must be a list of (start, end)"));
  if (!spans) return false;
  const Py_ssize_t count = PySequence_Size(spans.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    PyRef held = item_at(spans.get(), i);
    if (!held) return false;
    if (!PyArg_ParseTuple(held.get(), "nn:spans", &start, &end)) return false;
    if (start < 0 || end < start) return raise_argument_error("spans must be (start, end) offsets");
    out.emplace_back(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  }
  return true;
}

// The Python rules' outcome for a secret line that is not ASCII.
bool ask_secret_check(PyObject* check, std::string_view line, scanner::SecretLine& out) {
  PyRef text = new_str(line);
  if (!text) return false;
  PyRef answer(PyObject_CallFunctionObjArgs(check, text.get(), nullptr));
  if (!answer) return false;
  if (!PyTuple_Check(answer.get()) || PyTuple_Size(answer.get()) != 3) {
    return raise_argument_error("secret_check must return (spans, has_values, all)");
  }
  if (!read_spans(PyTuple_GetItem(answer.get(), 0), out.spans)) return false;
  const int has_values = PyObject_IsTrue(PyTuple_GetItem(answer.get(), 1));
  const int all = PyObject_IsTrue(PyTuple_GetItem(answer.get(), 2));
  if (has_values < 0 || all < 0) return false;
  out.has_values = has_values != 0;
  out.all_placeholders = all != 0;
  return true;
}

bool read_file(PyObject* entry, std::size_t secret_kind, PyObject* check,
               std::vector<PyRef>& handles, scanner::ReportFile& file) {
  PyObject* path = nullptr;
  PyObject* repo_path = nullptr;
  PyObject* builtin = nullptr;
  PyObject* custom = nullptr;
  if (!PyArg_ParseTuple(entry, "OOOO:files", &path, &repo_path, &builtin, &custom)) return false;
  std::optional<std::string_view> shown = arg_str(path, "path");
  if (!shown) return false;
  std::optional<std::string_view> repo = arg_bytes(repo_path, "repo_path");
  if (!repo) return false;
  file.path = std::string(*shown);
  file.repo_path = std::string(*repo);
  if (PyTuple_Check(builtin)) {
    PyObject* handle = nullptr;
    Py_ssize_t index = 0;
    if (!PyArg_ParseTuple(builtin, "On:builtin", &handle, &index)) return false;
    const ScanRecords* records = scan_records(handle);
    if (records == nullptr) return false;
    if (index < 0 || static_cast<std::size_t>(index) >= records->size() ||
        !(*records)[static_cast<std::size_t>(index)]) {
      raise_core_failure(CoreFailure::no_scan_record);
      return false;
    }
    handles.push_back(PyRef::borrow(handle));
    file.matches = &(*records)[static_cast<std::size_t>(index)]->violations;
  } else if (builtin != Py_None) {
    PyRef lines(PySequence_Fast(builtin, "builtin must be a list of (line, mask, text)"));
    if (!lines) return false;
    const Py_ssize_t count = PySequence_Size(lines.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      unsigned long long number = 0;
      unsigned int mask = 0;
      const char* text = nullptr;
      Py_ssize_t length = 0;
      PyRef held = item_at(lines.get(), i);
      if (!held) return false;
      if (!PyArg_ParseTuple(held.get(), "KIs#:builtin", &number,
                            &mask, &text, &length)) {
        return false;
      }
      scanner::LineViolationMatch match;
      match.line_number = number;
      match.matched_pattern_indices = static_cast<PatternMask>(mask);
      match.line_content.assign(text, static_cast<std::size_t>(length));
      file.owned.push_back(std::move(match));
    }
  }
  for (const std::size_t m : scanner::foreign_secret_lines(file, secret_kind)) {
    scanner::SecretLine outcome;
    if (!ask_secret_check(check, file.lines()[m].line_content, outcome)) return false;
    file.foreign_secrets.emplace(m, std::move(outcome));
  }
  if (custom != Py_None) {
    PyRef hits(PySequence_Fast(custom, "custom must be a list of (line, kind, text, spans)"));
    if (!hits) return false;
    const Py_ssize_t count = PySequence_Size(hits.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      unsigned long long number = 0;
      Py_ssize_t kind = 0;
      const char* text = nullptr;
      Py_ssize_t length = 0;
      PyObject* spans = nullptr;
      PyRef held = item_at(hits.get(), i);
      if (!held) return false;
      if (!PyArg_ParseTuple(held.get(), "Kns#O:custom", &number, &kind, &text, &length, &spans)) {
        return false;
      }
      scanner::CustomHit hit;
      hit.line = number;
      hit.kind = static_cast<std::size_t>(kind);
      hit.content.assign(text, static_cast<std::size_t>(length));
      if (!read_spans(spans, hit.spans)) return false;
      file.custom.push_back(std::move(hit));
    }
  }
  return true;
}

// render_json's arguments as given.
struct RenderArguments {
  PyObject* files = nullptr;
  PyObject* kinds = nullptr;
  Py_ssize_t secret_kind = 0;
  int secret_filter = 1;
  int redact = 1;
  int show_suppressed = 0;
  int compensated = 0;
  int min_severity = 0;
  PyObject* baseline = nullptr;
  const char* version = nullptr;
  unsigned long long files_scanned = 0;
  unsigned long long lines_scanned = 0;
  PyObject* filtered = nullptr;
  PyObject* skipped = nullptr;
  PyObject* check = nullptr;
  int fd = -1;
};

bool parse_arguments(PyObject* args, PyObject* kwargs, RenderArguments& a) {
  static const char* kKeywords[] = {
      "files", "kinds", "secret_kind", "secret_filter", "redact", "show_suppressed",
      "compensated_sum", "min_severity", "baseline", "version", "files_scanned",
      "lines_scanned", "filtered", "skipped", "secret_check", "fd", nullptr};
  return PyArg_ParseTupleAndKeywords(
             args, kwargs, "OOnppppiOsKKOOO|i:render_json", const_cast<char**>(kKeywords),
             &a.files, &a.kinds, &a.secret_kind, &a.secret_filter, &a.redact, &a.show_suppressed,
             &a.compensated, &a.min_severity, &a.baseline, &a.version, &a.files_scanned,
             &a.lines_scanned, &a.filtered, &a.skipped, &a.check, &a.fd) != 0;
}

bool read_baseline(PyObject* baseline, scanner::ReportOptions& options) {
  if (baseline == Py_None) return true;
  if (!PyDict_Check(baseline)) return raise_argument_error("baseline must be None or a dict");
  auto& counts = options.baseline.emplace();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(baseline, &position, &key, &value)) {
    std::optional<std::string_view> fingerprint = arg_str(key, "fingerprint");
    if (!fingerprint) return false;
    std::optional<std::uint64_t> count = arg_uint(value);
    if (!count) return false;
    counts[std::string(*fingerprint)] = *count;
  }
  return true;
}

// The report's options (the record the core renders from); false with the
// error set.
bool read_options(const RenderArguments& a, scanner::ReportOptions& options) {
  if (!read_kinds(a.kinds, options.kinds)) return false;
  if (a.secret_kind < 0 || static_cast<std::size_t>(a.secret_kind) >= kPatternCount ||
      options.kinds.size() < kPatternCount) {
    raise_core_failure(CoreFailure::report_kinds);
    return false;
  }
  options.secret_kind = static_cast<std::size_t>(a.secret_kind);
  options.secret_filter = a.secret_filter != 0;
  options.redact = a.redact != 0;
  options.show_suppressed = a.show_suppressed != 0;
  options.compensated_sum = a.compensated != 0;
  options.min_severity = a.min_severity;
  options.version = a.version;
  options.files_scanned = a.files_scanned;
  options.lines_scanned = a.lines_scanned;
  if (!read_counts(a.filtered, options.filtered) || !read_counts(a.skipped, options.skipped)) {
    return false;
  }
  if (!read_baseline(a.baseline, options)) return false;
  if (!PyCallable_Check(a.check)) return raise_argument_error("secret_check must be callable");
  return true;
}

// The files' entries; `handles` keeps the scan records they borrow alive.
bool read_files(const RenderArguments& a, const scanner::ReportOptions& options,
                std::vector<PyRef>& handles, std::vector<scanner::ReportFile>& files) {
  PyRef entries(PySequence_Fast(a.files, "files must be a list"));
  if (!entries) return false;
  const Py_ssize_t count = PySequence_Size(entries.get());
  files.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    scanner::ReportFile& file = files[static_cast<std::size_t>(i)];
    PyRef entry = item_at(entries.get(), i);
    if (!entry || !read_file(entry.get(), options.secret_kind, a.check, handles, file)) {
      return false;
    }
    if (!scanner::custom_kinds_known(file, options.kinds.size())) {
      raise_core_failure(CoreFailure::report_unknown_kind);
      return false;
    }
  }
  return true;
}

// The report as bytes, or None once written to `fd`; null with the error set.
PyRef hand_over(std::vector<std::string>& pieces, int fd) {
  if (fd >= 0) {
    int failed = 0;
    bool interrupted = false;
    {
      // A piece at a time, so that Ctrl-C is answered between them.
      ReleasedLock unlocked;
      for (std::size_t i = 0; i < pieces.size() && failed == 0; ++i) {
        if (i > 0 && !unlocked.no_signal_pending()) {
          interrupted = true;
          break;
        }
        failed = write_all(fd, std::span<const std::string>(&pieces[i], 1));
      }
      pieces.clear();
    }
    if (interrupted) return PyRef();  // the signal's exception is set
    if (failed != 0) {
      raise_core_failure(CoreFailure::report_write, {}, failed);
      return PyRef();
    }
    return PyRef::borrow(Py_None);
  }
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  PyRef data(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!data) return data;
  char* at = PyBytes_AsString(data.get());
  ReleasedLock unlocked;
  for (std::string& piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
    std::string().swap(piece);
  }
  return data;
}

// (report, reported, suppressed, filtered, by_kind).
PyObject* new_result(PyRef data, const scanner::ReportOutcome& outcome) {
  PyRef reported = new_uint(outcome.reported);
  PyRef suppressed = new_uint(outcome.suppressed);
  PyRef reasons(PyDict_New());
  if (!reported || !suppressed || !reasons) return nullptr;
  for (const auto& [reason, number] : outcome.filtered) {
    PyRef value = new_uint(number);
    if (!value || PyDict_SetItemString(reasons.get(), reason.c_str(), value.get()) != 0) {
      return nullptr;
    }
  }
  PyRef by_kind(PyList_New(static_cast<Py_ssize_t>(outcome.by_kind.size())));
  if (!by_kind) return nullptr;
  for (std::size_t i = 0; i < outcome.by_kind.size(); ++i) {
    const auto& [key, number] = outcome.by_kind[i];
    PyRef item(Py_BuildValue("(inK)", key.first, static_cast<Py_ssize_t>(key.second),
                             static_cast<unsigned long long>(number)));
    if (!item) return nullptr;
    PyList_SetItem(by_kind.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return PyTuple_Pack(5, data.get(), reported.get(), suppressed.get(), reasons.get(),
                      by_kind.get());
}

PyObject* render_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    RenderArguments arguments;
    if (!parse_arguments(args, kwargs, arguments)) return nullptr;
    scanner::ReportOptions options;
    if (!read_options(arguments, options)) return nullptr;
    std::vector<scanner::ReportFile> files;
    std::vector<PyRef> handles;  // keep the scan records alive
    if (!read_files(arguments, options, handles, files)) return nullptr;
    scanner::ReportOutcome outcome = [&] {
      ReleasedLock unlocked;
      options.keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
      scanner::ReportOutcome made = scanner::render_json_report(files, options);
      options.keep_going = nullptr;
      return made;
    }();
    if (outcome.interrupted) return nullptr;  // Ctrl-C: the signal's exception is set
    PyRef data = hand_over(outcome.pieces, arguments.fd);
    if (!data) return nullptr;
    return new_result(std::move(data), outcome);
  });
}

PyMethodDef kMethods[] = {
    {"render_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_json)),
     METH_VARARGS | METH_KEYWORDS,
     "render_json(files, kinds, secret_kind, secret_filter, redact, show_suppressed, "
     "compensated_sum, min_severity, baseline, version, files_scanned, lines_scanned, filtered, "
     "skipped, secret_check, fd=-1)\n--\n\nThe scan's JSON report (bytes, or written to "
     "the file descriptor fd) from the findings' matching lines, with the counts of reported, suppressed and filtered findings and of "
     "the reported ones by (severity, kind)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_report(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
