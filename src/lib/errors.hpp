// Where failures become Python exceptions.
//
// Inside a method body three things can go wrong besides the ordinary Python
// errors that the body sets and reports by returning null:
//   - std::bad_alloc            -> MemoryError;
//   - any other C++ exception   -> the internal-error exception (a class
//     derived from BaseException, created once per process), after one line on
//     standard error naming the thread, the source location and the message;
//   - a failure while doing the above -> abort with
//     "uncaught panic at ffi boundary".
// guarded() applies these rules to a body; every entry point from Python runs
// its work inside it. Call with the interpreter lock held.
#pragma once

#include <exception>
#include <source_location>
#include <string_view>

#include "lib/python.hpp"

namespace tarvex::py {

// The internal-error exception class (borrowed; created on first use), or
// null with MemoryError set.
PyObject* internal_error_type() noexcept;

// Turns the exception in flight into a Python exception as described above.
// Called from a catch block; may throw (guarded() turns that into the abort).
void raise_from_current_exception(std::source_location where);

// Ends the process after a failure inside the failure handling itself.
[[noreturn]] void panic_abort() noexcept;

// Runs body() (returning PyObject* or int); returns its result, or null / -1
// with a Python exception set when it throws. `Report` is the handler for a
// thrown exception; tests substitute a failing one to check the abort path.
template <typename Body, typename Report = void (*)(std::source_location)>
auto guarded(Body&& body, std::source_location where = std::source_location::current(),
             Report report = &raise_from_current_exception) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (...) {
    try {
      report(where);
    } catch (...) {
      panic_abort();
    }
    if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    } else {
      return Result(-1);
    }
  }
}

// Runs body() during deallocation: a failure goes to the interpreter's
// unraisable-exception hook with `object` as context, and deallocation goes on.
template <typename Body>
void guarded_dealloc(PyObject* object, Body&& body,
                     std::source_location where = std::source_location::current()) noexcept {
  if (guarded([&]() -> int { body(); return 0; }, where) != 0) PyErr_WriteUnraisable(object);
}

// Sets `type` with `message`, chained (__cause__ and __context__) to the
// exception currently set.
void raise_with_cause(PyObject* type, const char* message) noexcept;

}  // namespace tarvex::py
