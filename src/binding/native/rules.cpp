// Custom rule sets, for tarvex.rules (the Python API lives there):
//
//   rules_parse_file(data: bytes)
//       -> (rules: list[tuple[int, str, str, str | None, str | None, str, str | None,
//                             list[tuple[str, int, list[str] | None]]]],
//           problem: tuple[int, str] | None)
//       each rule (line, id, name, category, description, severity, runtime_pattern,
//       extras); extras: the keys beyond the engine's grammar, (key, line, texts),
//       texts None when the value is neither a text nor a list of texts;
//       problem (line, reason) when the file is invalid (then no rules)
//   rules_check_pattern(pattern: bytes) -> tuple[str, int] | None
//       (message, position in characters) when the pattern is refused
//   rules_check_patterns(patterns: list[bytes]) -> list[tuple[str, int] | None]
//       the same for many patterns, checked in parallel on the scan pool
//   rules_compile(patterns: list[bytes], cache_dir: str | None, group_size: int)
//       -> (set, prefiltered: tuple[bool, ...], (groups, loaded, warning))
//       ValueError([(index, message, position), ...]) when patterns are refused
//   rules_match(set, payload: bytes, unevaluated=None) -> list[int]
//   rules_match_lines(set, text: bytes, unevaluated=None)
//       -> list[tuple[int, int, int, int, list[tuple[int, int]]]]
//       (line, rule, line_begin, line_end, [(start, end), ...]) as byte offsets in text
//   rules_scan_paths(set, paths: list[str], unevaluated=None)
//       -> list[tuple[str, list[tuple[int, int, str, list[tuple[int, int]]]]]]
//       per file with findings: (path, [(line, rule, trimmed line, [(start_column,
//       end_column), ...])]), columns 1-based in code points, end exclusive
//   rules_scan_files(set, paths: list[bytes], unevaluated=None)
//       -> list[None | list[tuple[int, int, str, list[tuple[int, int]], int]]]
//       the same hits for each of the files, in order, each with the number of
//       code points trimmed off its line's start; None for a file that cannot
//       be read or is not UTF-8
//
// unevaluated: None, and a rule PCRE2 cannot evaluate on a subject (its match
// limit) raises RuntimeError; or a list, and each such (subject, rule) is
// appended to it as (where, line, rule, message) and counts as no match:
// where is None for rules_match and rules_match_lines, the file's index for
// rules_scan_files, its path for rules_scan_paths; line is 0 for rules_match.
//
// `set` is a capsule owning the compiled set. Compilation and matching run
// without the interpreter lock; path scans take it back only to check for
// signals (Ctrl-C stops them).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "rules/rule_file.hpp"
#include "rules/rule_scan.hpp"
#include "rules/rule_set.hpp"
#include "common/pool.hpp"
#include "scanner/scan.hpp"
#include "scanner/walker.hpp"

namespace tarvex::py::native {

namespace {

constexpr const char* kCapsuleName = "tarvex.rules.CompiledRuleSet";

using SharedSet = std::shared_ptr<const rules::RuleSet>;

void free_capsule(PyObject* capsule) {
  delete static_cast<SharedSet*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

const rules::RuleSet* set_of(PyObject* capsule) {
  auto* shared = static_cast<SharedSet*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  return shared ? shared->get() : nullptr;
}

PyRef optional_str(const std::optional<std::string>& text) {
  return text ? new_str(*text) : PyRef::borrow(Py_None);
}

PyRef span_list(const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return list;
  Py_ssize_t i = 0;
  for (const auto& [start, end] : spans) {
    PyRef pair = tuple_of({new_uint(start).release(), new_uint(end).release()});
    if (!pair) return PyRef();
    PyList_SetItem(list.get(), i++, pair.release());
  }
  return list;
}

// [(key, line, [text, ...] | None), ...]
PyRef extra_list(const std::vector<scanner::ExtraKey>& extras) {
  PyRef list(PyList_New(0));
  if (!list) return list;
  for (const scanner::ExtraKey& extra : extras) {
    PyRef values;
    if (extra.shaped) {
      values = PyRef(PyList_New(0));
      if (!values) return PyRef();
      for (const std::string& text : extra.values) {
        PyRef item = new_str(text);
        if (!item || PyList_Append(values.get(), item.get()) != 0) return PyRef();
      }
    } else {
      values = PyRef::borrow(Py_None);
    }
    PyRef item = tuple_of({new_str(extra.key).release(), new_uint(extra.line).release(),
                           values.release()});
    if (!item || PyList_Append(list.get(), item.get()) != 0) return PyRef();
  }
  return list;
}

bool raise_match_error(const rules::MatchError& error) {
  raise_core_failure(CoreFailure::rule_match, {std::to_string(error.rule), error.message});
  return false;
}

// The unevaluated argument: nullptr for None, else the list (borrowed);
// false with the error set when it is neither.
bool unevaluated_list(PyObject* given, PyObject*& list) {
  list = nullptr;
  if (given == nullptr || given == Py_None) return true;
  if (!PyList_Check(given)) return raise_argument_error("unevaluated must be a list or None");
  list = given;
  return true;
}

// Appends (where, line, rule, message) per error to `list`; `where` borrowed.
bool append_unevaluated(PyObject* list, PyObject* where,
                        const std::vector<rules::MatchError>& errors) {
  for (const rules::MatchError& e : errors) {
    PyRef item = tuple_of({PyRef::borrow(where).release(), new_uint(e.line).release(),
                           new_uint(e.rule).release(), new_str(e.message).release()});
    if (!item || PyList_Append(list, item.get()) != 0) return false;
  }
  return true;
}

// --- functions ---

PyObject* parse_file(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* data = nullptr;
    if (!PyArg_ParseTuple(args, "O:rules_parse_file", &data)) return nullptr;
    std::optional<std::string_view> bytes = arg_bytes(data, "data");
    if (!bytes) return nullptr;
    const rules::CheckedRuleFile checked = rules::check_rule_file(*bytes);
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const rules::RuleEntry& entry : checked.rules) {
      const scanner::TarvexRuleDefinition& r = entry.rule;
      PyRef extras = extra_list(entry.extras);
      if (!extras) return nullptr;
      PyRef item = tuple_of({new_uint(entry.line).release(), new_str(r.id).release(),
                             new_str(r.name).release(), optional_str(r.category).release(),
                             optional_str(r.description).release(), new_str(r.severity).release(),
                             optional_str(r.runtime_pattern).release(), extras.release()});
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    PyRef problem = checked.problem ? tuple_of({new_uint(checked.problem->line).release(),
                                                new_str(checked.problem->reason).release()})
                                    : PyRef::borrow(Py_None);
    if (!problem) return nullptr;
    return tuple_of({list.release(), problem.release()}).release();
  });
}

PyObject* check_pattern(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* pattern = nullptr;
    if (!PyArg_ParseTuple(args, "O:rules_check_pattern", &pattern)) return nullptr;
    std::optional<std::string_view> text = arg_bytes(pattern, "pattern");
    if (!text) return nullptr;
    std::optional<rules::PatternProblem> problem;
    {
      ReleasedLock unlocked;
      problem = rules::check_pattern(*text);
    }
    if (!problem) Py_RETURN_NONE;
    return tuple_of({new_str(problem->message).release(), new_uint(problem->position).release()})
        .release();
  });
}

// The bytes items of `list`, copied; nullopt with the error set.
std::optional<std::vector<std::string>> bytes_items(PyObject* list, const char* name) {
  if (!PyList_Check(list)) {
    raise_argument_error("%s must be a list of bytes", name);
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    std::optional<std::string_view> text = arg_bytes(PyList_GetItem(list, i), name);
    if (!text) return std::nullopt;
    out.emplace_back(*text);
  }
  return out;
}

PyObject* check_patterns(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* list = nullptr;
    if (!PyArg_ParseTuple(args, "O:rules_check_patterns", &list)) return nullptr;
    std::optional<std::vector<std::string>> patterns = bytes_items(list, "patterns");
    if (!patterns) return nullptr;
    std::vector<std::optional<rules::PatternProblem>> problems(patterns->size());
    {
      ReleasedLock unlocked;
      std::atomic<bool> stop{false};
      static_cast<void>(run_on_pool(
          patterns->size(),
          [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) problems[i] = rules::check_pattern((*patterns)[i]);
          },
          stop, {}));
    }
    PyRef out(PyList_New(static_cast<Py_ssize_t>(problems.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      PyRef item = problems[i] ? tuple_of({new_str(problems[i]->message).release(),
                                           new_uint(problems[i]->position).release()})
                               : PyRef::borrow(Py_None);
      if (!item) return nullptr;
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return out.release();
  });
}

PyObject* compile(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* list = nullptr;
    PyObject* cache_dir = nullptr;
    Py_ssize_t group_size = 0;
    if (!PyArg_ParseTuple(args, "OOn:rules_compile", &list, &cache_dir, &group_size)) return nullptr;
    std::optional<std::vector<std::string>> patterns = bytes_items(list, "patterns");
    if (!patterns) return nullptr;
    rules::RuleSet::Options options;
    if (cache_dir != Py_None) {
      std::optional<std::string_view> dir = arg_str(cache_dir, "cache_dir");
      if (!dir) return nullptr;
      options.cache_directory = std::string(*dir);
    }
    options.group_size = group_size > 0 ? static_cast<std::size_t>(group_size) : 0;
    rules::RuleSet::Created created;
    {
      ReleasedLock unlocked;
      created = rules::RuleSet::compile(*patterns, options);
    }
    if (!created.set) {
      PyRef details(PyList_New(0));
      if (!details) return nullptr;
      for (const auto& [index, problem] : created.problems) {
        PyRef item = tuple_of({new_uint(index).release(), new_str(problem.message).release(),
                               new_uint(problem.position).release()});
        if (!item || PyList_Append(details.get(), item.get()) != 0) return nullptr;
      }
      raise_patterns_refused(details.get());
      return nullptr;
    }
    PyRef prefiltered(PyTuple_New(static_cast<Py_ssize_t>(created.set->size())));
    if (!prefiltered) return nullptr;
    for (std::size_t i = 0; i < created.set->size(); ++i) {
      PyTuple_SetItem(prefiltered.get(), static_cast<Py_ssize_t>(i),
                      new_bool(created.set->prefiltered(i)).release());
    }
    PyRef capsule(PyCapsule_New(new SharedSet(created.set), kCapsuleName, free_capsule));
    if (!capsule) return nullptr;
    PyRef cache = tuple_of({new_uint(created.cache.groups).release(),
                            new_uint(created.cache.loaded).release(),
                            new_str(created.cache.warning).release()});
    return tuple_of({capsule.release(), prefiltered.release(), cache.release()}).release();
  });
}

PyObject* match(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* capsule = nullptr;
    PyObject* payload = nullptr;
    PyObject* given = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:rules_match", &capsule, &payload, &given)) return nullptr;
    const rules::RuleSet* set = set_of(capsule);
    if (set == nullptr) return nullptr;
    std::optional<std::string_view> text = arg_bytes(payload, "payload");
    if (!text) return nullptr;
    PyObject* unevaluated = nullptr;
    if (!unevaluated_list(given, unevaluated)) return nullptr;
    std::vector<std::uint32_t> found;
    rules::MatchError error;
    std::vector<rules::MatchError> errors;
    bool ok = true;
    const auto run = [&] {
      if (unevaluated != nullptr) {
        set->match(*text, found, errors);
      } else {
        ok = set->match(*text, found, error);
      }
    };
    if (text->size() < 4096) {
      run();  // shorter than a lock round trip's worth
    } else {
      ReleasedLock unlocked;
      run();
    }
    if (!ok) return raise_match_error(error), nullptr;
    if (unevaluated != nullptr && !append_unevaluated(unevaluated, Py_None, errors)) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
      PyRef index = new_uint(found[i]);
      if (!index) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), index.release());
    }
    return list.release();
  });
}

PyObject* match_lines(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* capsule = nullptr;
    PyObject* data = nullptr;
    PyObject* given = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:rules_match_lines", &capsule, &data, &given)) return nullptr;
    const rules::RuleSet* set = set_of(capsule);
    if (set == nullptr) return nullptr;
    std::optional<std::string_view> text = arg_bytes(data, "text");
    if (!text) return nullptr;
    PyObject* unevaluated = nullptr;
    if (!unevaluated_list(given, unevaluated)) return nullptr;
    std::vector<rules::LineMatch> found;
    rules::MatchError error;
    std::vector<rules::MatchError> errors;
    bool ok = true;
    {
      ReleasedLock unlocked;
      if (unevaluated != nullptr) {
        set->match_lines(*text, found, errors);
      } else {
        ok = set->match_lines(*text, found, error);
      }
    }
    if (!ok) return raise_match_error(error), nullptr;
    if (unevaluated != nullptr && !append_unevaluated(unevaluated, Py_None, errors)) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const rules::LineMatch& m : found) {
      PyRef item = tuple_of({new_uint(m.line_number).release(), new_uint(m.rule).release(),
                             new_uint(m.line_begin).release(), new_uint(m.line_end).release(),
                             span_list(m.spans).release()});
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// [(line, rule, trimmed line, [(start_column, end_column), ...][, lead]), ...]
PyRef hit_list(const rules::FileHits& file, bool with_lead = false) {
  PyRef hits(PyList_New(static_cast<Py_ssize_t>(file.hits.size())));
  if (!hits) return hits;
  Py_ssize_t i = 0;
  for (const rules::FileHits::Hit& hit : file.hits) {
    PyRef item = with_lead ? tuple_of({new_uint(hit.line).release(), new_uint(hit.rule).release(),
                                       new_str(hit.content).release(),
                                       span_list(hit.columns).release(),
                                       new_uint(hit.lead).release()})
                           : tuple_of({new_uint(hit.line).release(), new_uint(hit.rule).release(),
                                       new_str(hit.content).release(),
                                       span_list(hit.columns).release()});
    if (!item) return item;
    PyList_SetItem(hits.get(), i++, item.release());
  }
  return hits;
}

PyObject* scan_paths(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* capsule = nullptr;
    PyObject* list = nullptr;
    PyObject* given = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:rules_scan_paths", &capsule, &list, &given)) return nullptr;
    PyObject* unevaluated = nullptr;
    if (!unevaluated_list(given, unevaluated)) return nullptr;
    const rules::RuleSet* set = set_of(capsule);
    if (set == nullptr) return nullptr;
    if (!PyList_Check(list)) {
      return raise_argument_error("paths must be a list of str"), nullptr;
    }
    std::vector<std::string> roots;
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      std::optional<std::string_view> path = arg_str(PyList_GetItem(list, i), "paths");
      if (!path) return nullptr;
      roots.emplace_back(*path);
    }
    std::optional<std::vector<rules::FileHits>> files = [&] {
      ReleasedLock unlocked;
      return rules::scan_rule_paths(*set, roots, [&unlocked] { return unlocked.no_signal_pending(); });
    }();
    if (!files) return nullptr;  // the signal's exception is set
    PyRef out(PyList_New(0));
    if (!out) return nullptr;
    for (const rules::FileHits& file : *files) {
      if (!file.unevaluated.empty()) {
        if (unevaluated == nullptr) return raise_match_error(file.unevaluated.front()), nullptr;
        PyRef where = new_str(scanner::path_text(file.path));
        if (!where || !append_unevaluated(unevaluated, where.get(), file.unevaluated)) {
          return nullptr;
        }
      }
      if (file.hits.empty()) continue;
      PyRef hits = hit_list(file);
      if (!hits) return nullptr;
      PyRef entry = tuple_of({new_str(scanner::path_text(file.path)).release(), hits.release()});
      if (!entry || PyList_Append(out.get(), entry.get()) != 0) return nullptr;
    }
    return out.release();
  });
}

PyObject* scan_files(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* capsule = nullptr;
    PyObject* list = nullptr;
    PyObject* given = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:rules_scan_files", &capsule, &list, &given)) return nullptr;
    PyObject* unevaluated = nullptr;
    if (!unevaluated_list(given, unevaluated)) return nullptr;
    const rules::RuleSet* set = set_of(capsule);
    if (set == nullptr) return nullptr;
    if (!PyList_Check(list)) {
      return raise_argument_error("paths must be a list of bytes"), nullptr;
    }
    std::vector<rules::FileHits> files;
    files.reserve(static_cast<std::size_t>(PyList_Size(list)));
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      std::optional<std::string_view> path = arg_bytes(PyList_GetItem(list, i), "paths");
      if (!path) return nullptr;
      files.push_back(rules::FileHits{std::string(*path), {}, {}});
    }
    bool finished;
    {
      ReleasedLock unlocked;
      finished =
          rules::scan_rule_files(*set, files, [&unlocked] { return unlocked.no_signal_pending(); });
    }
    if (!finished) return nullptr;  // the signal's exception is set
    PyRef out(PyList_New(static_cast<Py_ssize_t>(files.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const rules::FileHits& file = files[i];
      if (!file.unevaluated.empty()) {
        if (unevaluated == nullptr) return raise_match_error(file.unevaluated.front()), nullptr;
        PyRef where = new_uint(i);
        if (!where || !append_unevaluated(unevaluated, where.get(), file.unevaluated)) {
          return nullptr;
        }
      }
      PyRef slot = file.read ? hit_list(file, true) : PyRef::borrow(Py_None);
      if (!slot) return nullptr;
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), slot.release());
    }
    return out.release();
  });
}

PyMethodDef kFunctions[] = {
    {"rules_parse_file", parse_file, METH_VARARGS,
     "rules_parse_file(data)\n--\n\nThe rules of one rule file and, if it is invalid, why."},
    {"rules_check_pattern", check_pattern, METH_VARARGS,
     "rules_check_pattern(pattern)\n--\n\nWhy a rule pattern is refused, or None."},
    {"rules_check_patterns", check_patterns, METH_VARARGS,
     "rules_check_patterns(patterns)\n--\n\nrules_check_pattern for each pattern, in parallel."},
    {"rules_compile", compile, METH_VARARGS,
     "rules_compile(patterns, cache_dir, group_size)\n--\n\nCompiles rule patterns as one set."},
    {"rules_match", match, METH_VARARGS,
     "rules_match(set, payload, unevaluated=None)\n--\n\nIndices of the rules matching anywhere in payload."},
    {"rules_match_lines", match_lines, METH_VARARGS,
     "rules_match_lines(set, text, unevaluated=None)\n--\n\nThe lines of text matching each rule."},
    {"rules_scan_paths", scan_paths, METH_VARARGS,
     "rules_scan_paths(set, paths, unevaluated=None)\n--\n\nThe lines of the source files below paths matching "
     "each rule."},
    {"rules_scan_files", scan_files, METH_VARARGS,
     "rules_scan_files(set, paths, unevaluated=None)\n--\n\nThe lines of each file (paths as bytes) matching each "
     "rule, one slot per file: None for a file that is unreadable or not UTF-8."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_rules(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace tarvex::py::native
