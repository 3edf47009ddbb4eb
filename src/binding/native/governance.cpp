// The command's rule listing, without an engine.
//
//   rule_ids(gov_dir: str) -> list[str]
//       the IDs of the rules TarvexEngine.load_rules_from_dir would load
//       from the .tarvex files below gov_dir (same loader, same walk), in no
//       set order. Never touches the current directory.
#include <string_view>
#include <vector>

#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "scanner/rule_loader.hpp"

namespace tarvex::py::native {

namespace {

PyObject* rule_ids(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> dir = arg_str(arg, "gov_dir");
    if (!dir) return nullptr;
    scanner::RuleTable table;
    PyThreadState* state = PyEval_SaveThread();
    try {
      scanner::RuleLoader::scan_directory_rules(*dir, table);
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
    std::vector<std::string_view> ids;
    ids.reserve(table.size());
    for (const auto& [id, rule] : table) ids.push_back(id);
    return new_str_list(std::span<const std::string_view>(ids)).release();
  });
}

PyMethodDef kMethods[] = {
    {"rule_ids", rule_ids, METH_O,
     "rule_ids(gov_dir, /)\n--\n\nIDs of the rules loaded from the .tarvex files below gov_dir."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_governance(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
