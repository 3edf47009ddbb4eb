// tarvex._native.verify_ed25519_many: many Ed25519 checks under one key.
//
//   verify_ed25519_many(messages: list[str], signatures: list[str],
//                       public_key_hex: str) -> list[bool]
//
// One result per (message, signature) pair, in order; a signature that is not
// a str, or malformed, gives False. ValueError when the lists differ in
// length. The checks run on the worker pool without the interpreter lock.
#include <string>
#include <vector>

#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "signatures/batch_verify.hpp"

namespace tarvex::py::native {

namespace {

// The list's str items, copied (the list may change once the lock is
// released); a non-str item becomes an empty text, which never verifies.
std::optional<std::vector<std::string>> str_items(PyObject* list, const char* name) {
  if (!PyList_Check(list)) {
    raise_argument_error("%s must be a list of str", name);
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyUnicode_Check(item)) {
      out.emplace_back();
      continue;
    }
    std::optional<std::string_view> text = arg_str(item, name);
    if (!text) return std::nullopt;
    out.emplace_back(*text);
  }
  return out;
}

PyObject* verify_many(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* messages_list = nullptr;
    PyObject* signatures_list = nullptr;
    const char* public_key = nullptr;
    Py_ssize_t public_key_size = 0;
    if (!PyArg_ParseTuple(args, "OOs#:verify_ed25519_many", &messages_list, &signatures_list,
                          &public_key, &public_key_size)) {
      return nullptr;
    }
    std::optional<std::vector<std::string>> messages = str_items(messages_list, "messages");
    if (!messages) return nullptr;
    std::optional<std::vector<std::string>> signatures = str_items(signatures_list, "signatures");
    if (!signatures) return nullptr;
    if (messages->size() != signatures->size()) {
      PyErr_SetString(PyExc_ValueError, "messages and signatures differ in length");
      return nullptr;
    }
    const std::string key(public_key, static_cast<std::size_t>(public_key_size));
    std::vector<signatures::Ed25519Check> checks;
    checks.reserve(messages->size());
    for (std::size_t i = 0; i < messages->size(); ++i) {
      checks.push_back({(*messages)[i], (*signatures)[i]});
    }
    std::vector<std::uint8_t> results;
    {
      ReleasedLock unlocked;
      results = signatures::verify_ed25519_many(checks, key);
    }
    PyRef out(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), new_bool(results[i] != 0).release());
    }
    return out.release();
  });
}

PyMethodDef kFunctions[] = {
    {"verify_ed25519_many", verify_many, METH_VARARGS,
     "verify_ed25519_many(messages, signatures, public_key_hex)\n--\n\n"
     "Ed25519 checks of each (message, signature) pair under one public key, side by side."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_signatures(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace tarvex::py::native
