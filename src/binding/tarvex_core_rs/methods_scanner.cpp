// scan_directory and scan_directory_detailed: the source-tree scans.
//
// Both collect and read the files in the core (scanner/walker.hpp) while this
// thread keeps the interpreter lock and checks for signals between waits, so
// Ctrl-C stops a long scan and raises KeyboardInterrupt. Every Python object
// is built here, after the workers are done.
#include <array>

#include "common/stopwatch.hpp"
#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"
#include "binding/shared/release_later.hpp"
#include "matcher/scan_gate_table.hpp"
#include "scanner/scan.hpp"

namespace tarvex::py {

namespace {

InternedKey k_total_files_scanned{"total_files_scanned"};
InternedKey k_total_lines_scanned{"total_lines_scanned"};
InternedKey k_scan_latency_microsec{"scan_latency_microsec"};
InternedKey k_total_violations{"total_violations"};
InternedKey k_violations{"violations"};
InternedKey k_file{"file"};
InternedKey k_line{"line"};
InternedKey k_line_content{"line_content"};
InternedKey k_name{"name"};
InternedKey k_aggregated_rule_ids{"aggregated_rule_ids"};
InternedKey k_statutory_references{"statutory_references"};
InternedKey k_severity{"severity"};

// A pending signal (Ctrl-C) stops the scan; its exception stays set.
scanner::ScanControl interruptible() {
  scanner::ScanControl control;
  control.keep_going = [] { return PyErr_CheckSignals() == 0; };
  return control;
}

std::uint64_t total_lines(const std::vector<scanner::ScannedFileResult>& results) {
  std::uint64_t lines = 0;
  for (const scanner::ScannedFileResult& r : results) lines += r.lines_scanned;
  return lines;
}

// The texts a set of matched patterns gives a finding (describe_scan_mask):
// "name", "aggregated_rule_ids" and "statutory_references", made once per
// set and call.
class GateTexts {
 public:
  // Null with the error set on failure.
  const std::array<PyRef, 3>* get(PatternMask mask) {
    std::array<PyRef, 3>& texts = cache_[mask];
    if (texts[0]) return &texts;
    const ScanMaskDescription description = describe_scan_mask(mask);
    texts = {constant_str(description.name), new_str(description.rule_ids),
             new_str(description.statutory_references)};
    if (!texts[0] || !texts[1] || !texts[2]) {
      texts = {};
      return nullptr;
    }
    return &texts;
  }

 private:
  std::array<std::array<PyRef, 3>, 256> cache_;
};

// The "line_content" strings of one call. Findings whose lines read the same
// (a repeated call, a generated file) share one immutable str: a small cache
// keyed by the text's hash keeps the latest str per slot, so memory stays
// bounded and a miss costs one hash. The texts viewed live in the scan
// results, which outlast the building.
class LineTexts {
 public:
  // A new reference to a str of `text`; null with the error set.
  PyRef get(std::string_view text) {
    Slot& slot = slots_[std::hash<std::string_view>{}(text) % kSlots];
    if (slot.str && slot.text == text) return PyRef::borrow(slot.str.get());
    PyRef str = new_str(text);
    if (!str) return str;
    slot.text = text;
    slot.str = PyRef::borrow(str.get());
    return str;
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    std::string_view text;
    PyRef str;
  };
  std::array<Slot, kSlots> slots_;
};

// One finding dictionary per matched line. Within a file, the findings with
// the same matched patterns differ only in "line" and "line_content": each
// is a copy of a template dict holding all seven keys in their order, with
// those two values then replaced. Copying a small dict is a block copy, and
// replacing values neither resizes it nor changes its key order.
class FindingBuilder {
 public:
  bool init() {
    severity_ = new_str("error");
    return static_cast<bool>(severity_);
  }

  // Starts the findings of a new file.
  bool start_file(std::string_view file_path) {
    file_ = new_str(file_path);
    templates_.clear();
    return static_cast<bool>(file_);
  }

  PyRef build(const scanner::LineViolationMatch& match) {
    PyObject* shape = template_for(match.matched_pattern_indices);
    if (shape == nullptr) return PyRef();
    PyRef line = new_uint(match.line_number);
    PyRef content = line_texts_.get(match.line_content);
    if (!line || !content) return PyRef();
    PyRef finding(PyDict_Copy(shape));
    if (!finding || PyDict_SetItem(finding.get(), k_line.get(), line.get()) != 0 ||
        PyDict_SetItem(finding.get(), k_line_content.get(), content.get()) != 0) {
      return PyRef();
    }
    return finding;
  }

 private:
  // The template of this file's findings with `mask`; null with the error set.
  PyObject* template_for(PatternMask mask) {
    for (const auto& [m, shape] : templates_) {
      if (m == mask) return shape.get();
    }
    const std::array<PyRef, 3>* texts = gate_texts_.get(mask);
    if (texts == nullptr) return nullptr;
    PyRef shape = DictBuilder()
                      .add(k_file, PyRef::borrow(file_.get()))
                      .add(k_line, PyRef::borrow(Py_None))
                      .add(k_line_content, PyRef::borrow(Py_None))
                      .add(k_name, PyRef::borrow((*texts)[0].get()))
                      .add(k_aggregated_rule_ids, PyRef::borrow((*texts)[1].get()))
                      .add(k_statutory_references, PyRef::borrow((*texts)[2].get()))
                      .add(k_severity, PyRef::borrow(severity_.get()))
                      .finish();
    if (!shape) return nullptr;
    templates_.emplace_back(mask, std::move(shape));
    return templates_.back().second.get();
  }

  PyRef severity_;
  PyRef file_;
  std::vector<std::pair<PatternMask, PyRef>> templates_;  // this file's, by mask
  GateTexts gate_texts_;
  LineTexts line_texts_;
};

// Findings built between two checks for a pending signal (Ctrl-C).
constexpr std::size_t kFindingsPerSignalCheck = 4096;

// Null with the error set on failure, KeyboardInterrupt included.
PyRef build_findings(const std::vector<scanner::ScannedFileResult>& results) {
  std::size_t count = 0;
  for (const scanner::ScannedFileResult& file : results) count += file.violations.size();
  PyRef findings(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!findings) return PyRef();
  FindingBuilder builder;
  if (!builder.init()) return PyRef();
  Py_ssize_t at = 0;
  for (const scanner::ScannedFileResult& file : results) {
    if (file.violations.empty()) continue;
    if (!builder.start_file(file.file_path)) return PyRef();
    for (const scanner::LineViolationMatch& match : file.violations) {
      PyRef finding = builder.build(match);
      if (!finding) return PyRef();
      PyList_SetItem(findings.get(), at++, finding.release());  // steals the reference
      if (static_cast<std::size_t>(at) % kFindingsPerSignalCheck == 0 &&
          PyErr_CheckSignals() != 0) {
        // Interrupted: what was built is freed in the background, after the
        // unfilled slots are cut off.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        const bool cut = PyList_SetSlice(findings.get(), at, static_cast<Py_ssize_t>(count),
                                         nullptr) == 0;
        PyErr_Restore(type, value, traceback);
        if (cut) release_later(std::move(findings));
        return PyRef();
      }
    }
  }
  return findings;
}

}  // namespace

PyObject* method_scan_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kParams[] = {"dir_path"};
  return engine_method(
      "TarvexEngine.scan_directory()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord&, PyObject** argv) -> PyRef {
        std::optional<std::string_view> dir_path = arg_str(argv[0], "dir_path");
        if (!dir_path) return PyRef();
        const Stopwatch stopwatch = Stopwatch::start();
        const scanner::ScanControl control = interruptible();
        auto results = scanner::DirectoryScanner::collect_and_scan(*dir_path, nullptr, control);
        if (!results) return PyRef();
        const std::uint64_t lines = total_lines(*results);
        const Microseconds latency = stopwatch.elapsed_microseconds();
        return DictBuilder()
            .add(k_total_files_scanned, new_uint(results->size()))
            .add(k_total_lines_scanned, new_uint(lines))
            .add(k_scan_latency_microsec, new_uint128(latency))
            .finish();
      });
}

PyObject* method_scan_directory_detailed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr const char* kParams[] = {"dir_path"};
  return engine_method(
      "TarvexEngine.scan_directory_detailed()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        std::optional<std::string_view> dir_path = arg_str(argv[0], "dir_path");
        if (!dir_path) return PyRef();
        const Stopwatch stopwatch = Stopwatch::start();
        const scanner::ScanControl control = interruptible();
        auto results =
            scanner::DirectoryScanner::collect_and_scan(*dir_path, engine.pattern_set.get(), control);
        if (!results) return PyRef();
        const std::uint64_t lines = total_lines(*results);
        PyRef findings = build_findings(*results);
        if (!findings) return PyRef();
        const Microseconds latency = stopwatch.elapsed_microseconds();
        const Py_ssize_t count = PyList_Size(findings.get());
        return DictBuilder()
            .add(k_total_files_scanned, new_uint(results->size()))
            .add(k_total_lines_scanned, new_uint(lines))
            .add(k_scan_latency_microsec, new_uint128(latency))
            .add(k_total_violations, new_uint(static_cast<unsigned long long>(count)))
            .add(k_violations, std::move(findings))
            .finish();
      });
}

}  // namespace tarvex::py
