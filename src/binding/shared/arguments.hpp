// Argument binding for engine methods and the constructor.
//
// Every parameter of an engine method is positional-or-keyword and required.
// bind_fastcall() (for METH_FASTCALL | METH_KEYWORDS methods) and
// bind_tuple() (for tp_new's tuple and dict) fill `out[0..params.size())`
// with borrowed references, or raise TypeError with the engine's messages:
//   "<full> takes <n> positional arguments but <m> was given" / "were given"
//   "<full> got an unexpected keyword argument '<kw>'"
//   "<full> got multiple values for argument '<name>'"
//   "<full> missing <k> required positional argument(s): 'a', 'b', and 'c'"
// checked in that order. `full` is e.g. "TarvexEngine.audit_payload()".
//
// raise_argument_error() is the one place where an argument of the wrong
// type or shape becomes TypeError, for these binders, the conversions
// (convert.hpp) and the entry points' own checks of what they were given.
#pragma once

#include <span>

#include "binding/shared/python.hpp"

namespace tarvex::py {

[[nodiscard]] bool bind_fastcall(const char* full, std::span<const char* const> params,
                                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 PyObject** out);

// Sets TypeError with the message PyErr_Format makes of `format` and the
// arguments (%s, %zd, %zu, %U and the other codes it reads); returns false.
bool raise_argument_error(const char* format, ...) noexcept;

[[nodiscard]] bool bind_tuple(const char* full, std::span<const char* const> params,
                              PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tarvex::py
