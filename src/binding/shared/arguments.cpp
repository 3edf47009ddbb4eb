/*
 * Binds a call's arguments to a fixed list of required parameter names, filling out[] with
 * borrowed references or raising TypeError. Both binders follow the same steps: reject too many
 * positionals, copy the positionals into the leading slots and null the rest, place each keyword
 * by name, then check that every slot is filled. The first failure stops binding.
 * raise_argument_error formats every message.
 */
#include "binding/shared/arguments.hpp"

#include <cstdarg>
#include <string>

namespace tarvex::py {

// Returns false so that callers can write `return raise_argument_error(...)` and report failure in
// one step.
bool raise_argument_error(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  PyErr_FormatV(PyExc_TypeError, format, arguments);
  va_end(arguments);
  return false;
}

namespace {

bool too_many_positional(const char* full, std::size_t accepted, Py_ssize_t given) {
  // For example, accepted 2 and given 3 gives "takes 2 positional arguments but 3 were given";
  // given 1 takes "was".
  return raise_argument_error("%s takes %zu positional arguments but %zd %s given", full, accepted,
                              given, given == 1 ? "was" : "were");
}

// Places one keyword argument; false with TypeError set when it names no
// parameter or one that is already filled.
bool place_keyword(const char* full, std::span<const char* const> params, PyObject* name,
                   PyObject* value, PyObject** out) {
  // Linear scan by name. A keyword naming a slot already filled, whether by a positional or by an
  // earlier keyword, takes the duplicate branch below.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, params[i]) != 0) continue;
    if (out[i] != nullptr) {
      return raise_argument_error("%s got multiple values for argument '%s'", full, params[i]);
    }
    out[i] = value;
    return true;
  }
  // %U formats the keyword's str object itself, so no conversion of it is needed here.
  return raise_argument_error("%s got an unexpected keyword argument '%U'", full, name);
}

bool check_all_filled(const char* full, std::span<const char* const> params, PyObject** out) {
  std::size_t missing = 0;
  // The missing slots are counted first so that the join below knows which name comes last.
  for (std::size_t i = 0; i < params.size(); ++i) missing += out[i] == nullptr;
  if (missing == 0) return true;
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::string list;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (out[i] != nullptr) continue;
    ++seen;
    // Missing 'a' and 'c' out of three gives "'a' and 'c'". Three missing gives "'a', 'b', and
    // 'c'": the second name gets ", " and the last gets ", and ".
    if (seen > 1) list += (seen == missing) ? (missing == 2 ? " and " : ", and ") : ", ";
    list += '\'';
    list += params[i];
    list += '\'';
  }
  return raise_argument_error("%s missing %zu required positional argument%s: %s", full, missing,
                              missing == 1 ? "" : "s", list.c_str());
}

}  // namespace

bool bind_fastcall(const char* full, std::span<const char* const> params, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // This check runs before anything is written, so out is left untouched when it fails.
  if (static_cast<std::size_t>(nargs) > params.size()) {
    return too_many_positional(full, params.size(), nargs);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  }
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In a vectorcall, keyword values follow the nargs positionals in kwnames order, so keyword
      // k's value is args[nargs + k].
      if (!place_keyword(full, params, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) {
        return false;
      }
    }
  }
  return check_all_filled(full, params, out);
}

bool bind_tuple(const char* full, std::span<const char* const> params, PyObject* args,
                PyObject* kwargs, PyObject** out) {
  // args may be null, which counts as no positionals.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(nargs) > params.size()) {
    return too_many_positional(full, params.size(), nargs);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    out[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i))
                                                 : nullptr;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(full, params, key, value, out)) return false;
    }
  }
  return check_all_filled(full, params, out);
}

}  // namespace tarvex::py
