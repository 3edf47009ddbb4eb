// The governance tables: generate_healing_payload, load_rules_from_dir and
// get_statutory_mappings.
#include "analyst/mapper.hpp"
#include "engine/remediation.hpp"
#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"
#include "scanner/rule_loader.hpp"

namespace tarvex::py {

namespace {
// These are the keys of the healing-directive dict, listed in the order DictBuilder adds them.
InternedKey k_status{"status"};
InternedKey k_violation_id{"violation_id"};
InternedKey k_rule_name{"rule_name"};
InternedKey k_severity{"severity"};
InternedKey k_reroute_directive{"reroute_directive"};
InternedKey k_statutory_reference{"statutory_reference"};

// These are the keys of the summary dict that load_rules_from_dir returns.
InternedKey k_total_rules_loaded{"total_rules_loaded"};
InternedKey k_rule_ids{"rule_ids"};

// These are the keys of each dict in the list that get_statutory_mappings returns, one dict per
// mapping.
InternedKey k_rule_id{"rule_id"};
InternedKey k_framework_id{"framework_id"};
InternedKey k_statute_title{"statute_title"};
InternedKey k_primary_article{"primary_article"};
InternedKey k_jurisdiction{"jurisdiction"};
InternedKey k_penalty_level{"penalty_level"};
}  // namespace

PyObject* method_generate_healing_payload(PyObject* self, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  // All four arguments must convert as strings. The remediation graph receives them in this same
  // order.
  static constexpr const char* kParams[] = {"rule_id", "default_name", "severity", "statute_ref"};
  return engine_method(
      "TarvexEngine.generate_healing_payload()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        const auto args = arg_strs(argv, kParams);
        if (!args) return PyRef();
        const auto [rule_id, default_name, severity, statute_ref] = *args;
        // The engine's remediation graph builds the directive. Each of its six fields is then
        // copied into the returned dict as a str, under a key named after that field.
        const engine::HealingDirective directive =
            engine.remediation_graph.generate_healing_directive(rule_id, default_name, severity,
                                                                statute_ref);
        return DictBuilder()
            .add(k_status, new_str(directive.status))
            .add(k_violation_id, new_str(directive.violation_id))
            .add(k_rule_name, new_str(directive.rule_name))
            .add(k_severity, new_str(directive.severity))
            .add(k_reroute_directive, new_str(directive.reroute_directive))
            .add(k_statutory_reference, new_str(directive.statutory_reference))
            .finish();
      });
}

PyObject* method_load_rules_from_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr const char* kParams[] = {"gov_dir"};
  return engine_method(
      "TarvexEngine.load_rules_from_dir()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord&, PyObject** argv) -> PyRef {
        // The engine record goes unused here: rules are loaded into a fresh local table, and only
        // its size and ids are reported, so the engine's own state is not changed.
        std::optional<std::string_view> gov_dir = arg_str(argv[0], "gov_dir");
        if (!gov_dir) return PyRef();
        // The table lives only for this call and is discarded on return, whether the load succeeds
        // or fails.
        scanner::RuleTable table;
        // Ctrl-C stops a long load; its exception is then set.
        if (!scanner::RuleLoader::scan_directory_rules(
                *gov_dir, table, [] { return PyErr_CheckSignals() == 0; })) {
          // A failed or interrupted load reports nothing: no partial count or id list is returned.
          return PyRef();
        }
        // The ids are views into the table's keys, so the table must stay alive until new_str_list
        // has turned them into Python strings. The list follows the table's iteration order.
        std::vector<std::string_view> ids;
        ids.reserve(table.size());
        for (const auto& [id, rule] : table) ids.push_back(id);
        return DictBuilder()
            .add(k_total_rules_loaded, new_uint(table.size()))
            .add(k_rule_ids, new_str_list(std::span<const std::string_view>(ids)))
            .finish();
      });
}

PyObject* method_get_statutory_mappings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static constexpr const char* kParams[] = {"rule_id"};
  return engine_method(
      "TarvexEngine.get_statutory_mappings()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        std::optional<std::string_view> rule_id = arg_str(argv[0], "rule_id");
        if (!rule_id) return PyRef();
        // For an unknown rule_id, lookup gives nothing, so count is 0 and the result is an empty
        // list rather than None. For example, a rule with two mappings gives a list of two dicts.
        const auto mappings = engine.legal_mapper.lookup(*rule_id);
        const std::size_t count = mappings ? mappings->size() : 0;
        // The list is created at its full length with empty slots, and the loop below fills them
        // by index.
        PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!list) return list;
        for (std::size_t i = 0; i < count; ++i) {
          const analyst::LegalMapping& m = (*mappings)[i];
          PyRef dict = DictBuilder()
                           .add(k_rule_id, new_str(m.rule_id))
                           .add(k_framework_id, new_str(m.framework_id))
                           .add(k_statute_title, new_str(m.statute_title))
                           .add(k_primary_article, new_str(m.primary_article))
                           .add(k_jurisdiction, new_str(m.jurisdiction))
                           .add(k_penalty_level, new_str(m.penalty_level))
                           .finish();
          // If one dict fails, returning null drops the list, which frees the dicts already placed
          // in it; CPython's list deallocation skips the slots still empty.
          if (!dict) return PyRef();
          // release gives up the PyRef's own reference, which PyList_SetItem then takes over, so
          // the dict is neither leaked nor freed twice.
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
        }
        return list;
      });
}

}  // namespace tarvex::py
