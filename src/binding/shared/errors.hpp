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
#include <initializer_list>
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

// The failures that reach Python as exceptions, as the caller sees them:
// each message is its pattern with every {} replaced by the next detail.
enum class CoreFailure {
  // The engine's methods.
  invalid_utf8_payload,  // ValueError     "Invalid UTF-8 payload: {decoder's description}"
  pattern_compilation,   // ValueError     "Invalid RegexSet compilation: {compiler's message}"
  journal_write,         // OSError        "Failed to write ledger journal: {IoError::describe()}"
  journal_flush,         // OSError        "Failed to flush ledger queue: {IoError::describe()}"
  async_task,            // AsyncTaskError "asynchronous audit task failed: {what()}"
                         //                (an empty detail reads "unknown error")
  after_shutdown,        // RuntimeError   "cannot start an asynchronous audit after
                         //                interpreter shutdown"
  // tarvex._native's domain failures.
  rule_match,           // RuntimeError   "custom rule {index}: {matcher's message}"
  malformed_arrow,      // ValueError     "malformed Arrow array: {reason}"
  arrow_stream,         // OSError        "Arrow stream failed to {step} (error {code}): {detail}"
  batch_interrupted,    // KeyboardInterrupt "batch audit interrupted"
  thread_count,         // ValueError     "threads must be 0 (all) or a positive count"
  report_kinds,         // ValueError     "kinds must start with one entry per built-in pattern"
  report_unknown_kind,  // IndexError     "custom hit of an unknown kind"
  no_scan_record,       // IndexError     "no scan record at that index"
  report_write,         // OSError(errno, strerror(errno)): the pattern is unused, os_error
                        //                is the failed write's errno
  // Importing the modules.
  cpu_floor,               // ImportError    "{module} needs a CPU with {feature} (x86-64-v2 or
                           //                later on x86): this processor lacks it"
  sub_interpreter,         // ImportError    "{module} does not support sub-interpreters: it can
                           //                only be imported once per process, by the
                           //                interpreter that imported it first"
  bridge_sub_interpreter,  // ImportError  "tarvex_async_bridge does not support
                           //              sub-interpreters: it can only be imported by the
                           //              interpreter that imported it first"
};

// Sets the exception of `failure`. The message is decoded as UTF-8 with
// replacement, so a localised system text never fails; outside OSError a
// detail ends at its first NUL, as printf's %s reads it. For the OSError
// failures a non-zero `os_error` (errno) picks the subclass the interpreter
// maps it to (for example FileNotFoundError) and sets `errno`; `strerror`
// stays None so that str() of the exception is the message alone. If
// building the exception fails, that error is set instead.
void raise_core_failure(CoreFailure failure, std::initializer_list<std::string_view> details,
                        int os_error = 0) noexcept;
inline void raise_core_failure(CoreFailure failure, std::string_view detail = {},
                               int os_error = 0) noexcept {
  raise_core_failure(failure, {detail}, os_error);
}

// ValueError(details): rules_compile's refusal, whose one argument is the
// list of (index, message, position) of the refused patterns.
void raise_patterns_refused(PyObject* details) noexcept;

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
