// Provider-format secrets and personal data in a text.
//
//   find_secrets(data: bytes, *, pii: bool = True) -> list[tuple[str, int, int]]
//       (rule_id, start, end) of each match, byte offsets into data, in
//       increasing start order (secrets/secret_finder.hpp); with pii=False
//       personal data is left out. ValueError with the engine's message for
//       data that is not UTF-8.
//   SECRET_RULES: tuple[tuple[str, str, str, str, tuple[str, ...], str], ...]
//       by rule: (rule_id, name, family, severity, references, description)
#include <string_view>
#include <vector>

#include "binding/native/native.hpp"
#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/shared/released_lock.hpp"
#include "secrets/secret_finder.hpp"

namespace tarvex::py::native {

namespace {

// Looks up the shared finder with the interpreter lock released. If creating it fails, this raises
// a pattern_compilation core failure with the engine's error and returns nullptr, so callers only
// need to return nullptr.
const secrets::SecretFinder* shared_finder() {
  secrets::SecretFinder::Created created = [] {
    ReleasedLock unlocked;
    return secrets::SecretFinder::shared();
  }();
  if (!created) {
    raise_core_failure(CoreFailure::pattern_compilation, created.error());
    return nullptr;
  }
  return created->get();
}

PyObject* find_secrets(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The "$" in the format makes pii keyword-only, and "p" turns any truthy value into 1 or 0.
    // Data may be passed by position or by keyword.
    static const char* kKeywords[] = {"data", "pii", nullptr};
    PyObject* given = nullptr;
    int pii = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:find_secrets",
                                     const_cast<char**>(kKeywords), &given, &pii)) {
      return nullptr;
    }
    std::optional<std::string_view> data = arg_bytes(given, "data");
    if (!data) return nullptr;
    const secrets::SecretFinder* finder = shared_finder();
    if (finder == nullptr) return nullptr;
    // The optional lets the Result be built inside the lock-released block and then read after the
    // lock is taken back, which the list building below needs.
    std::optional<Result<std::vector<secrets::SecretMatch>, Utf8Error>> found;
    {
      // The bytes object is immutable and stays alive while the lock is released.
      ReleasedLock unlocked;
      found.emplace(finder->find(*data, secrets::FindOptions{pii != 0}));
    }
    // Non-UTF-8 data lands here and is raised as an invalid_utf8_payload core failure carrying the
    // engine's description.
    if (!*found) {
      raise_core_failure(CoreFailure::invalid_utf8_payload, found->error().describe());
      return nullptr;
    }
    const std::vector<secrets::SecretMatch>& matches = **found;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(matches.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const secrets::SecretMatch& m = matches[i];
      // m.rule indexes kSecretRules, and only its id string goes out. Start and end stay byte
      // offsets into data as the engine reported them.
      PyRef item = tuple_of({constant_str(secrets::kSecretRules[m.rule].id).release(),
                             new_uint(m.start).release(), new_uint(m.end).release()});
      // On any failure, the partly filled list is dropped by its PyRef and nullptr propagates the
      // error.
      if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) != 0) {
        return nullptr;
      }
    }
    return list.release();
  });
}

// ("CWE-798; OWASP LLM02:2025") -> ("CWE-798", "OWASP LLM02:2025")
PyRef references_of(std::string_view text) {
  // Splits only on the exact two-character separator "; ". For example, "A; B" finds "; " at 1,
  // keeps "A", drops three characters, then keeps "B" and stops at npos. A trailing "A; " yields
  // just ("A",), and empty text gives an empty tuple.
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t semicolon = text.find("; ");
    parts.push_back(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 2);
  }
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    PyRef part = new_str(parts[i]);
    if (!part || PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), part.release()) != 0) {
      return PyRef();
    }
  }
  return tuple;
}

// Row i comes from kSecretRules[i], so a rule's position here matches the index that find_secrets
// resolves ids through.
PyRef rule_table() {
  PyRef table(PyTuple_New(static_cast<Py_ssize_t>(secrets::kSecretRuleCount)));
  if (!table) return table;
  for (std::size_t i = 0; i < secrets::kSecretRuleCount; ++i) {
    const secrets::SecretRule& rule = secrets::kSecretRules[i];
    PyRef row = tuple_of(
        {new_str(rule.id).release(), new_str(rule.name).release(),
         new_str(secrets::family_name(rule.family)).release(), new_str(rule.severity).release(),
         references_of(rule.references).release(), new_str(rule.description).release()});
    if (!row || PyTuple_SetItem(table.get(), static_cast<Py_ssize_t>(i), row.release()) != 0) {
      return PyRef();
    }
  }
  return table;
}

// find_secrets takes keyword arguments, so its three-parameter signature is cast through a plain
// function pointer to PyCFunction. The null entry ends the table.
PyMethodDef kFunctions[] = {
    {"find_secrets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&find_secrets)),
     METH_VARARGS | METH_KEYWORDS,
     "find_secrets(data, *, pii=True)\n--\n\n"
     "Provider-format secrets and personal data in UTF-8 bytes: a list of (rule_id, start, end) "
     "byte spans in increasing start order; pii=False leaves personal data out."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// SECRET_RULES is built once, at module setup. PyModule_AddObjectRef adds its own reference, so
// the local PyRef still drops its own reference. The chain stops at the first failure.
bool add_secrets(PyObject* module) {
  const PyRef rules = rule_table();
  return rules && PyModule_AddObjectRef(module, "SECRET_RULES", rules.get()) == 0 &&
         PyModule_AddFunctions(module, kFunctions) == 0;
}

}  // namespace tarvex::py::native
