// The findings of `tarvex scan`, made once in the core
// (scanner/findings_report.hpp), and what the report formats read of them.
//
//   make_findings(request) -> findings (an opaque handle)
//   request: an object with these attributes (tarvex.scanning.records.Request):
//     files: one (path: str, repo_path: bytes, builtin, custom, changed) per
//       file with matching lines, in scan order. builtin: (handle, index) for
//       a record select_tree kept natively, a list of (line, mask, line text)
//       as scan_text gives them (lines already mapped for notebooks), or
//       None; custom: None or a list of (line, kind index, line text, spans,
//       column, end_column), spans a list of the (start, end) UTF-8 byte
//       offsets of the rule's matches, the columns those of the first match
//       (0: not known); changed: None (no filter) or the [first, last] line
//       ranges changed in the file, ascending.
//     kinds: (kind_id, rule_id, title, name, reference, severity label,
//       severity rank, enabled) per built-in pattern by index, then per
//       custom rule.
//     secret_kind, secret_filter, compensated_sum, min_severity: the
//       hard-coded-secret pattern's index and the placeholder filter.
//     baseline: None or {fingerprint: count}; unchanged_reason: the filtered
//       count of the changed-lines filter; files_scanned, lines_scanned;
//       filtered, skipped: lists of (reason, count) counted before (skipped
//       sorted).
//   findings_counts(findings) -> (reported: int, suppressed: int,
//       filtered: dict[str, int], by_kind: list[tuple[int, int, int]])
//       by_kind: (severity rank, kind index, count) of the reported findings.
//   findings_records(findings, start, stop) -> findings start to stop
//       (excluded) in report order, each (file index, kind index, line,
//       content, redacted, severity rank, suppressed: None | "inline" |
//       "baseline", lead | None, column | None, end_column | None)
//   findings_fingerprints(findings, start, stop) -> their fingerprints
//   findings_json(findings, version, redact, show_suppressed, fd=-1)
//       -> bytes | None: the JSON report, written to the open file descriptor
//       fd (None is returned then), or as bytes with fd -1. A failed write
//       raises OSError.
//
// The findings and the report are made with the interpreter lock released;
// signals are checked meanwhile, so Ctrl-C stops them with KeyboardInterrupt.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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

// A list of ascending [first, last] line ranges.
bool read_ranges(PyObject* list,
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  PyRef ranges(PySequence_Fast(list, "changed must be a list of (first, last)"));
  if (!ranges) return false;
  const Py_ssize_t count = PySequence_Size(ranges.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    PyRef held = item_at(ranges.get(), i);
    if (!held) return false;
    if (!PyArg_ParseTuple(held.get(), "KK:changed", &first, &last)) return false;
    if (last < first || (!out.empty() && first <= out.back().second)) {
      return raise_argument_error("changed must hold ascending (first, last) line ranges");
    }
    out.emplace_back(first, last);
  }
  return true;
}

bool read_file(PyObject* entry, std::vector<PyRef>& handles, scanner::ReportFile& file) {
  PyObject* path = nullptr;
  PyObject* repo_path = nullptr;
  PyObject* builtin = nullptr;
  PyObject* custom = nullptr;
  PyObject* changed = nullptr;
  if (!PyArg_ParseTuple(entry, "OOOOO:files", &path, &repo_path, &builtin, &custom, &changed)) {
    return false;
  }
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
    file.leads_known = true;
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
  if (custom != Py_None) {
    PyRef hits(PySequence_Fast(
        custom, "custom must be a list of (line, kind, text, spans, column, end_column)"));
    if (!hits) return false;
    const Py_ssize_t count = PySequence_Size(hits.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      unsigned long long number = 0;
      Py_ssize_t kind = 0;
      const char* text = nullptr;
      Py_ssize_t length = 0;
      PyObject* spans = nullptr;
      unsigned int column = 0;
      unsigned int end_column = 0;
      PyRef held = item_at(hits.get(), i);
      if (!held) return false;
      if (!PyArg_ParseTuple(held.get(), "Kns#OII:custom", &number, &kind, &text, &length, &spans,
                            &column, &end_column)) {
        return false;
      }
      scanner::CustomHit hit;
      hit.line = number;
      hit.column = column;
      hit.end_column = end_column;
      hit.kind = static_cast<std::size_t>(kind);
      hit.content.assign(text, static_cast<std::size_t>(length));
      if (!read_spans(spans, hit.spans)) return false;
      file.custom.push_back(std::move(hit));
    }
  }
  if (changed != Py_None && !read_ranges(changed, file.changed.emplace())) return false;
  return true;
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

// The report as bytes, or None once written to `fd`; null with the error set.
// Writes `bytes` to fd, again after EINTR and short writes; 0, or the
// errno of the write that failed.
int write_slice(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

PyRef hand_over(std::vector<std::string>& pieces, int fd) {
  if (fd >= 0) {
    int failed = 0;
    bool interrupted = false;
    {
      // A slice at a time, so that Ctrl-C is answered between them: a file
      // system that holds back a writer of many dirty pages can take long
      // over one large write.
      constexpr std::size_t kSlice = std::size_t{1} << 20;
      ReleasedLock unlocked;
      for (std::size_t i = 0; i < pieces.size() && failed == 0 && !interrupted; ++i) {
        const std::string_view piece = pieces[i];
        for (std::size_t at = 0; at < piece.size() && failed == 0; at += kSlice) {
          if ((i > 0 || at > 0) && !unlocked.no_signal_pending()) {
            interrupted = true;
            break;
          }
          failed = write_slice(fd, piece.substr(at, kSlice));
        }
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

// One attribute of the request (a new reference; null with the error set).
PyRef field(PyObject* request, const char* name) {
  return PyRef(PyObject_GetAttrString(request, name));
}

bool field_flag(PyObject* request, const char* name, bool& out) {
  PyRef value = field(request, name);
  if (!value) return false;
  const int truth = PyObject_IsTrue(value.get());
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

template <typename Number>
bool field_number(PyObject* request, const char* name, Number& out) {
  PyRef value = field(request, name);
  if (!value) return false;
  const long long number = PyLong_AsLongLong(value.get());
  if (number == -1 && PyErr_Occurred()) return false;
  if (number < 0) return raise_argument_error("%s must not be negative", name);
  out = static_cast<Number>(number);
  return true;
}

// The request's tables (the record the core makes findings from); false with
// the error set.
bool read_options(PyObject* request, scanner::ReportOptions& options) {
  PyRef kinds = field(request, "kinds");
  if (!kinds || !read_kinds(kinds.get(), options.kinds)) return false;
  std::size_t secret_kind = 0;
  if (!field_number(request, "secret_kind", secret_kind)) return false;
  if (secret_kind >= kPatternCount || options.kinds.size() < kPatternCount) {
    raise_core_failure(CoreFailure::report_kinds);
    return false;
  }
  options.secret_kind = secret_kind;
  if (!field_flag(request, "secret_filter", options.secret_filter) ||
      !field_flag(request, "compensated_sum", options.compensated_sum) ||
      !field_number(request, "min_severity", options.min_severity) ||
      !field_number(request, "files_scanned", options.files_scanned) ||
      !field_number(request, "lines_scanned", options.lines_scanned)) {
    return false;
  }
  PyRef reason = field(request, "unchanged_reason");
  if (!reason) return false;
  std::optional<std::string_view> text = arg_str(reason.get(), "unchanged_reason");
  if (!text) return false;
  options.unchanged_reason = std::string(*text);
  PyRef filtered = field(request, "filtered");
  PyRef skipped = field(request, "skipped");
  if (!filtered || !skipped || !read_counts(filtered.get(), options.filtered) ||
      !read_counts(skipped.get(), options.skipped)) {
    return false;
  }
  PyRef baseline = field(request, "baseline");
  return baseline && read_baseline(baseline.get(), options);
}

// What a findings handle holds: the files the records point into, the scan
// records those borrow, the tables and the findings.
struct Held {
  std::vector<scanner::ReportFile> files;
  std::vector<PyRef> handles;
  scanner::ReportOptions options;
  scanner::Findings findings;
};

constexpr const char* kFindingsCapsule = "tarvex.findings";

void free_findings(PyObject* capsule) {
  guarded_dealloc(capsule, [&] {
    delete static_cast<Held*>(PyCapsule_GetPointer(capsule, kFindingsCapsule));
  });
}

// The findings behind a handle; null with TypeError set for anything else.
const Held* held_of(PyObject* handle) {
  if (!PyCapsule_IsValid(handle, kFindingsCapsule)) {
    return raise_argument_error("not a findings handle (make_findings)"), nullptr;
  }
  return static_cast<const Held*>(PyCapsule_GetPointer(handle, kFindingsCapsule));
}

// The files' entries; `handles` keeps the scan records they borrow alive.
bool read_files(PyObject* request, Held& held) {
  PyRef list = field(request, "files");
  if (!list) return false;
  PyRef entries(PySequence_Fast(list.get(), "files must be a list"));
  if (!entries) return false;
  const Py_ssize_t count = PySequence_Size(entries.get());
  held.files.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    scanner::ReportFile& file = held.files[static_cast<std::size_t>(i)];
    PyRef entry = item_at(entries.get(), i);
    if (!entry || !read_file(entry.get(), held.handles, file)) return false;
    if (!scanner::custom_kinds_known(file, held.options.kinds.size())) {
      raise_core_failure(CoreFailure::report_unknown_kind);
      return false;
    }
  }
  return true;
}

PyObject* make_findings(PyObject*, PyObject* request) {
  return guarded([&]() -> PyObject* {
    auto held = std::make_unique<Held>();
    if (!read_options(request, held->options) || !read_files(request, *held)) return nullptr;
    {
      ReleasedLock unlocked;
      held->options.keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
      held->findings = scanner::make_findings(held->files, held->options);
      held->options.keep_going = nullptr;
    }
    if (held->findings.interrupted) return nullptr;  // Ctrl-C: the signal's exception is set
    PyObject* capsule = PyCapsule_New(held.get(), kFindingsCapsule, free_findings);
    if (capsule != nullptr) held.release();
    return capsule;
  });
}

PyObject* findings_counts(PyObject*, PyObject* handle) {
  return guarded([&]() -> PyObject* {
    const Held* held = held_of(handle);
    if (held == nullptr) return nullptr;
    const scanner::Findings& findings = held->findings;
    PyRef reported = new_uint(findings.reported);
    PyRef suppressed = new_uint(findings.suppressed);
    PyRef reasons(PyDict_New());
    if (!reported || !suppressed || !reasons) return nullptr;
    for (const auto& [reason, number] : findings.filtered) {
      PyRef value = new_uint(number);
      if (!value || PyDict_SetItemString(reasons.get(), reason.c_str(), value.get()) != 0) {
        return nullptr;
      }
    }
    PyRef by_kind(PyList_New(static_cast<Py_ssize_t>(findings.by_kind.size())));
    if (!by_kind) return nullptr;
    for (std::size_t i = 0; i < findings.by_kind.size(); ++i) {
      const auto& [key, number] = findings.by_kind[i];
      PyRef item(Py_BuildValue("(inK)", key.first, static_cast<Py_ssize_t>(key.second),
                               static_cast<unsigned long long>(number)));
      if (!item) return nullptr;
      PyList_SetItem(by_kind.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return PyTuple_Pack(4, reported.get(), suppressed.get(), reasons.get(), by_kind.get());
  });
}

// A column, or None when not known.
PyRef column_of(std::uint32_t column) {
  return column == 0 ? PyRef::borrow(Py_None) : new_uint(column);
}

// The findings of a handle and the range [start, stop) of them asked for,
// cut at their count; null with the error set.
const Held* held_range(PyObject* args, const char* format, std::size_t& start,
                       std::size_t& stop) {
  PyObject* handle = nullptr;
  Py_ssize_t first = 0;
  Py_ssize_t last = 0;
  if (!PyArg_ParseTuple(args, format, &handle, &first, &last)) return nullptr;
  const Held* held = held_of(handle);
  if (held == nullptr) return nullptr;
  if (first < 0 || last < first) {
    return raise_argument_error("start and stop must be 0 <= start <= stop"), nullptr;
  }
  const std::size_t count = held->findings.records.size();
  start = std::min(static_cast<std::size_t>(first), count);
  stop = std::min(static_cast<std::size_t>(last), count);
  return held;
}

PyObject* findings_records(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    std::size_t start = 0;
    std::size_t stop = 0;
    const Held* held = held_range(args, "Onn:findings_records", start, stop);
    if (held == nullptr) return nullptr;
    const scanner::Findings& findings = held->findings;
    PyRef inline_mark = new_str("inline");
    PyRef baseline_mark = new_str("baseline");
    PyRef list(PyList_New(static_cast<Py_ssize_t>(stop - start)));
    if (!inline_mark || !baseline_mark || !list) return nullptr;
    for (std::size_t i = start; i < stop; ++i) {
      const scanner::FindingRecord& record = findings.records[i];
      PyRef content = new_str(record.content);
      if (!content) return nullptr;
      PyRef redacted = record.redacted.data() == record.content.data() &&
                               record.redacted.size() == record.content.size()
                           ? PyRef::borrow(content.get())
                           : new_str(record.redacted);
      PyRef suppressed = PyRef::borrow(record.suppressed == 0   ? Py_None
                                       : record.suppressed == 1 ? inline_mark.get()
                                                                : baseline_mark.get());
      // Built-in kinds: the lead when known; custom rules: the columns.
      const bool builtin = record.kind < kPatternCount;
      const scanner::CustomHit* hit =
          builtin ? nullptr : &held->files[record.file].custom[record.detail];
      PyRef lead = !builtin || record.detail == scanner::FindingRecord::kUnknown
                       ? PyRef::borrow(Py_None)
                       : new_uint(record.detail);
      PyRef column = column_of(hit != nullptr ? hit->column : 0);
      PyRef end_column = column_of(hit != nullptr ? hit->end_column : 0);
      if (!redacted || !lead || !column || !end_column) return nullptr;
      PyRef item(Py_BuildValue("(IIKOOiOOOO)", record.file, record.kind,
                               static_cast<unsigned long long>(record.line), content.get(),
                               redacted.get(), int{record.severity}, suppressed.get(),
                               lead.get(), column.get(), end_column.get()));
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - start), item.release());
    }
    return list.release();
  });
}

PyObject* findings_fingerprints(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    std::size_t start = 0;
    std::size_t stop = 0;
    const Held* held = held_range(args, "Onn:findings_fingerprints", start, stop);
    if (held == nullptr) return nullptr;
    const auto& fingerprints = held->findings.fingerprints;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(stop - start)));
    if (!list) return nullptr;
    for (std::size_t i = start; i < stop; ++i) {
      PyRef text = new_str(std::string_view(fingerprints[i].data(), fingerprints[i].size()));
      if (!text) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - start), text.release());
    }
    return list.release();
  });
}

PyObject* findings_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kKeywords[] = {"findings", "version", "redact", "show_suppressed", "fd",
                                      nullptr};
    PyObject* handle = nullptr;
    const char* version = nullptr;
    int redact = 1;
    int show_suppressed = 0;
    int fd = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ospp|i:findings_json",
                                     const_cast<char**>(kKeywords), &handle, &version, &redact,
                                     &show_suppressed, &fd)) {
      return nullptr;
    }
    const Held* held = held_of(handle);
    if (held == nullptr) return nullptr;
    scanner::JsonOptions json;
    json.version = version;
    json.redact = redact != 0;
    json.show_suppressed = show_suppressed != 0;
    std::optional<std::vector<std::string>> pieces;
    {
      ReleasedLock unlocked;
      json.keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
      pieces = scanner::render_json(held->findings, held->files, held->options, json);
    }
    if (!pieces) return nullptr;  // Ctrl-C: the signal's exception is set
    return hand_over(*pieces, fd).release();
  });
}

PyMethodDef kMethods[] = {
    {"make_findings", make_findings, METH_O,
     "make_findings(request, /)\n--\n\nThe scan's findings, made from the files' matching lines "
     "and the run's tables (see tarvex.scanning.records.Request): an opaque handle."},
    {"findings_counts", findings_counts, METH_O,
     "findings_counts(findings, /)\n--\n\n(reported, suppressed, filtered by reason, "
     "[(severity rank, kind index, count)] of the reported findings)."},
    {"findings_records", findings_records, METH_VARARGS,
     "findings_records(findings, start, stop, /)\n--\n\nFindings start to stop (excluded) in "
     "report order: (file, kind, line, content, redacted, severity, suppressed, lead, column, "
     "end_column)."},
    {"findings_fingerprints", findings_fingerprints, METH_VARARGS,
     "findings_fingerprints(findings, start, stop, /)\n--\n\nThe fingerprints of findings "
     "start to stop (excluded)."},
    {"findings_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(findings_json)),
     METH_VARARGS | METH_KEYWORDS,
     "findings_json(findings, version, redact, show_suppressed, fd=-1)\n--\n\nThe JSON "
     "report of the findings (bytes, or written to the file descriptor fd)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_report(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
