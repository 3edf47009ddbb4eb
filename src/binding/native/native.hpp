// The module tarvex._native: the native entry points that live beside the
// engine class.
//
// TarvexEngine's module may hold nothing but the class and __all__, and the
// class's constructor creates ./.tarvex. What the tarvex package needs
// natively besides the engine (the core's tables, custom rule sets, the
// command's scan, batch audits) lives here instead. Every entry point:
//   - never touches the current directory;
//   - shares the process-wide pattern set and pools with the engine;
//   - releases the interpreter lock for work proportional to its input.
//
// The module is exported from the same shared library as tarvex_core_rs and
// loaded under its own name by the tarvex package:
//   importlib.machinery.ExtensionFileLoader("tarvex._native",
//                                           tarvex_core_rs.__file__)
// Each capability keeps its functions in a file of its own here and
// adds them to the module through one adder listed in module.cpp.
#pragma once

#include "binding/shared/python.hpp"

#include <optional>
#include <vector>

namespace tarvex {
class PatternSet;
namespace scanner {
struct ScannedFileResult;
}
}  // namespace tarvex

namespace tarvex::py::native {

// The process-wide built-in pattern set (compiled or loaded on first use,
// without the interpreter lock); null with the error set when that failed.
// The set lives as long as the process.
const PatternSet* shared_patterns();

// The records of a scan kept on the native side (select_tree's handle with
// scan=2): one slot per selected file. Null with TypeError set when `handle`
// is something else. The records live as long as the handle.
using ScanRecords = std::vector<std::optional<scanner::ScannedFileResult>>;
const ScanRecords* scan_records(PyObject* handle);

// Each adds its functions (and constants) to `module`; false with the error
// set on failure.
bool add_tables(PyObject* module);      // tables.cpp
bool add_scan(PyObject* module);        // scan.cpp
bool add_audit(PyObject* module);       // audit.cpp
bool add_governance(PyObject* module);  // governance.cpp
bool add_platform(PyObject* module);    // platform.cpp
bool add_rules(PyObject* module);       // rules.cpp
bool add_batch(PyObject* module);       // batch.cpp
bool add_batch_file(PyObject* module);  // batch_file.cpp
bool add_notebook(PyObject* module);    // notebook.cpp
bool add_body(PyObject* module);        // body.cpp
bool add_report(PyObject* module);      // report.cpp
bool add_secrets(PyObject* module);     // secrets.cpp
bool add_journal(PyObject* module);     // journal.cpp
bool add_trail(PyObject* module);       // trail.cpp
bool add_detect(PyObject* module);      // detect.cpp
bool add_signatures(PyObject* module);  // signatures.cpp

}  // namespace tarvex::py::native
