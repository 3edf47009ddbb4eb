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
//
// The failures that the core reports by result and that reach Python as
// exceptions are listed once, in CoreFailure, each with its exception class
// and message; raise_core_failure() sets them.
#pragma once

#include <exception>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "binding/shared/python.hpp"

namespace tarvex::py {

// The internal-error exception class (borrowed; created on first use), or
// null with MemoryError set.
PyObject* internal_error_type() noexcept;

// tarvex_async_bridge.AsyncTaskError, derived from Exception (borrowed;
// created once per process on first use), or null with the error set.
PyObject* async_task_error_type() noexcept;

// The core's failures as the caller sees them. Each message is a fixed start
// followed by the failure's detail:
enum class CoreFailure {
  invalid_utf8_payload,  // ValueError     "Invalid UTF-8 payload: " + decoder's description
  pattern_compilation,   // ValueError     "Invalid RegexSet compilation: " + compiler's message
  journal_write,         // OSError        "Failed to write ledger journal: " + IoError::describe()
  journal_flush,         // OSError        "Failed to flush ledger queue: " + IoError::describe()
  async_task,            // AsyncTaskError "asynchronous audit task failed: " + what()
                         //                (an empty detail reads "unknown error")
};

// Sets the exception of `failure`. The message is decoded as UTF-8 with
// replacement, so a localised system text never fails. For the OSError
// failures a non-zero `os_error` (errno) picks the subclass the interpreter
// maps it to (for example FileNotFoundError) and sets `errno`; `strerror`
// stays None so that str() of the exception is the message alone. If
// building the exception fails, that error is set instead.
void raise_core_failure(CoreFailure failure, std::string_view detail, int os_error = 0) noexcept;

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
