/*
 * Turns C++ failures and core failure codes into Python exceptions. A table indexed by CoreFailure
 * gives each failure its exception class, its message pattern and the text for an empty detail.
 * raise_core_failure looks up the row, fills the pattern from the details, decodes the result as
 * UTF-8 with replacement and sets the exception, sending OSError rows through a helper that picks
 * the errno subclass. raise_from_current_exception rethrows the exception in flight and sorts it
 * into MemoryError or the internal-error class, writing one diagnostic line to standard error
 * first. Both custom exception classes sit in process-wide globals, created on first use with the
 * interpreter lock held.
 */
#include "binding/shared/errors.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <iterator>
#include <string>

#include "common/internal_error.hpp"
#include "binding/shared/pyref.hpp"

namespace tarvex::py {

namespace {

constexpr const char* kInternalErrorDoc =
    "Raised when the Tarvex engine meets an internal failure (a broken invariant), not a problem "
    "with the caller's input.\n\n"
    "It derives from BaseException rather than Exception, like SystemExit: an ordinary "
    "`except Exception` does not swallow it, so it propagates to the top of the program unless "
    "caught deliberately. The engine object that raised it stays usable.";

PyObject* g_internal_error = nullptr;  // created once per process, never released

constexpr const char* kAsyncTaskErrorDoc =
    "Raised into the future of an asynchronous audit when its task fails inside the engine "
    "outside the pattern matching (a failure of the matching itself gives the "
    "\"ENGINE_EXECUTION_PANIC\" verdict instead).";

PyObject* g_async_task_error = nullptr;  // created once per process, never released

// Chooses the Python exception that a table row raises; raise_core_failure handles os_error and
// errno_os_error itself before exception_type is consulted for the rest.
enum class ExceptionClass {
  value_error,
  os_error,
  errno_os_error,  // OSError(errno, strerror(errno)), as PyErr_SetFromErrno makes it
  runtime_error,
  index_error,
  import_error,
  keyboard_interrupt,
  async_task_error,
};

// One table row. The empty_detail text replaces a slot whose detail is empty, so async_task with
// detail "" reads "asynchronous audit task failed: unknown error".
struct FailureMapping {
  CoreFailure failure;
  ExceptionClass exception;
  std::string_view pattern;       // each {} stands for the next detail
  std::string_view empty_detail;  // stands for an empty detail
};

// Every CoreFailure, in declaration order: one table.
constexpr FailureMapping kFailureMappings[] = {
    {CoreFailure::invalid_utf8_payload, ExceptionClass::value_error, "Invalid UTF-8 payload: {}",
     ""},
    {CoreFailure::pattern_compilation, ExceptionClass::value_error,
     "Invalid RegexSet compilation: {}", ""},
    {CoreFailure::journal_write, ExceptionClass::os_error, "Failed to write ledger journal: {}",
     ""},
    {CoreFailure::journal_flush, ExceptionClass::os_error, "Failed to flush ledger queue: {}", ""},
    {CoreFailure::async_task, ExceptionClass::async_task_error,
     "asynchronous audit task failed: {}", "unknown error"},
    {CoreFailure::after_shutdown, ExceptionClass::runtime_error,
     "cannot start an asynchronous audit after interpreter shutdown", ""},
    {CoreFailure::rule_match, ExceptionClass::runtime_error, "custom rule {}: {}", ""},
    {CoreFailure::malformed_arrow, ExceptionClass::value_error, "malformed Arrow array: {}", ""},
    {CoreFailure::arrow_stream, ExceptionClass::os_error, "Arrow stream failed to {} (error {}): {}",
     ""},
    {CoreFailure::batch_interrupted, ExceptionClass::keyboard_interrupt, "batch audit interrupted",
     ""},
    {CoreFailure::thread_count, ExceptionClass::value_error,
     "threads must be 0 (all) or a positive count", ""},
    {CoreFailure::report_kinds, ExceptionClass::value_error,
     "kinds must start with one entry per built-in pattern", ""},
    {CoreFailure::report_unknown_kind, ExceptionClass::index_error, "custom hit of an unknown kind",
     ""},
    {CoreFailure::no_scan_record, ExceptionClass::index_error, "no scan record at that index", ""},
    {CoreFailure::report_write, ExceptionClass::errno_os_error, "", ""},
    {CoreFailure::cpu_floor, ExceptionClass::import_error,
     "{} needs a CPU with {} (x86-64-v2 or later on x86): this processor lacks it", ""},
    {CoreFailure::sub_interpreter, ExceptionClass::import_error,
     "{} does not support sub-interpreters: it can only be imported once per process, by the "
     "interpreter that imported it first",
     ""},
    {CoreFailure::bridge_sub_interpreter, ExceptionClass::import_error,
     "tarvex_async_bridge does not support sub-interpreters: it can only be imported by the "
     "interpreter that imported it first",
     ""},
};

// Checked at compile time so that raise_core_failure can index the table directly by the enum
// value: a row out of place stops the build.
constexpr bool mappings_in_order() {
  for (std::size_t i = 0; i < std::size(kFailureMappings); ++i) {
    if (static_cast<std::size_t>(kFailureMappings[i].failure) != i) return false;
  }
  return true;
}
static_assert(mappings_in_order());

// OSError(message), or the subclass that OSError(os_error, ...) maps to, with
// `errno` set; the error is set either way.
void raise_os_error(PyObject* text, int os_error) {
  PyObject* type = PyExc_OSError;
  PyRef mapped;  // OSError(errno, text) picks the subclass; only its type is kept
  if (os_error != 0) {
    // OSError(errno, "") is built only to learn which subclass the interpreter maps that errno to;
    // for a "no such file" errno this is FileNotFoundError. The instance itself is dropped.
    mapped = PyRef(PyObject_CallFunction(PyExc_OSError, "is", os_error, ""));
    if (!mapped) return;
    type = reinterpret_cast<PyObject*>(Py_TYPE(mapped.get()));
  }
  // The real exception gets the message as its only argument, so strerror stays None and str()
  // shows the message alone; errno is then set by hand. Each failed step returns with its own
  // Python error left set.
  PyRef exception(PyObject_CallFunctionObjArgs(type, text, nullptr));
  if (!exception) return;
  if (os_error != 0) {
    PyRef code(PyLong_FromLong(os_error));
    if (!code || PyObject_SetAttrString(exception.get(), "errno", code.get()) != 0) return;
  }
  PyErr_SetObject(type, exception.get());
}

// Gives text such as "'worker' (id 1234)"; the quoted name appears only on Linux and macOS, and
// only when the thread has a non-empty name.
std::string thread_label() {
  std::ostringstream label;
#if defined(__linux__) || defined(__APPLE__)
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
    label << '\'' << name << "' ";
  }
#endif
  label << "(id " << pthread_self() << ')';
  return label.str();
}

// The whole line is built first and written with one fputs call, then flushed, so it reaches the
// terminal before the exception travels up.
void report_line(const std::string& message, const std::source_location& where) {
  std::string line = "tarvex_core_rs: internal failure on thread " + thread_label() + " at " +
                     where.file_name() + ':' + std::to_string(where.line()) + " (" +
                     where.function_name() + "): " + message + '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Created on first call. If creation fails the global stays null with the error set, so a later
// call tries again. It derives from BaseException, so `except Exception` does not catch it.
PyObject* internal_error_type() noexcept {
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc("tarvex_core_rs.TarvexInternalError",
                                                 kInternalErrorDoc, PyExc_BaseException, nullptr);
  }
  return g_internal_error;
}

void raise_from_current_exception(std::source_location where) {
  try {
    // Rethrows the exception being handled, so this must run inside a catch block. std::bad_alloc
    // comes first so that running out of memory becomes MemoryError with no stderr line.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    // Reports the source location carried by the exception, not the caller's `where`.
    report_line(e.what(), e.where());
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.what());
  } catch (const std::exception& e) {
    report_line(e.what(), where);
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.what());
  } catch (...) {
    // A non-standard exception carries no message, so a fixed text stands in for it.
    report_line("unknown failure", where);
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, "unknown failure");
  }
}

// Same lazy creation as the internal-error class, but it derives from Exception, so an ordinary
// except clause catches it.
PyObject* async_task_error_type() noexcept {
  if (g_async_task_error == nullptr) {
    g_async_task_error = PyErr_NewExceptionWithDoc("tarvex_async_bridge.AsyncTaskError",
                                                   kAsyncTaskErrorDoc, PyExc_Exception, nullptr);
  }
  return g_async_task_error;
}

namespace {

// The pattern of `mapping` with each {} replaced by the next detail.
std::string failure_message(const FailureMapping& mapping,
                            std::initializer_list<std::string_view> details) {
  // Copies the text between slots and fills each {} with the next detail. Pattern "custom rule {}:
  // {}" with details {"3", "bad"} gives "custom rule 3: bad". Missing details count as empty, and
  // extra details are ignored.
  std::string message;
  const std::string_view* next = details.begin();
  std::size_t at = 0;
  for (std::size_t slot; (slot = mapping.pattern.find("{}", at)) != std::string_view::npos;
       at = slot + 2) {
    message.append(mapping.pattern.substr(at, slot - at));
    std::string_view detail = next != details.end() ? *next++ : std::string_view();
    if (mapping.exception != ExceptionClass::os_error) {
      // Outside OSError rows, a detail "ab\0c" becomes "ab".
      detail = detail.substr(0, detail.find('\0'));  // as printf's %s reads it
    }
    message.append(detail.empty() ? mapping.empty_detail : detail);
  }
  // Appends the text after the last slot, or the whole pattern when it has no slot.
  message.append(mapping.pattern.substr(at));
  return message;
}

PyObject* exception_type(ExceptionClass exception) noexcept {
  switch (exception) {
    case ExceptionClass::value_error: return PyExc_ValueError;
    case ExceptionClass::os_error:
    case ExceptionClass::errno_os_error: return PyExc_OSError;
    case ExceptionClass::runtime_error: return PyExc_RuntimeError;
    case ExceptionClass::index_error: return PyExc_IndexError;
    case ExceptionClass::import_error: return PyExc_ImportError;
    case ExceptionClass::keyboard_interrupt: return PyExc_KeyboardInterrupt;
    case ExceptionClass::async_task_error: return async_task_error_type();
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

}  // namespace

void raise_core_failure(CoreFailure failure, std::initializer_list<std::string_view> details,
                        int os_error) noexcept {
  const FailureMapping& mapping = kFailureMappings[static_cast<std::size_t>(failure)];
  // report_write ignores its pattern and details: PyErr_SetFromErrno builds OSError(errno,
  // strerror(errno)) from the errno stored just before.
  if (mapping.exception == ExceptionClass::errno_os_error) {
    errno = os_error;
    PyErr_SetFromErrno(PyExc_OSError);
    return;
  }
  std::string message;
  // Building the string can throw; this function is noexcept, so any throw here becomes
  // MemoryError instead.
  try {
    message = failure_message(mapping, details);
  } catch (...) {
    PyErr_NoMemory();
    return;
  }
  // "replace" turns invalid bytes into U+FFFD, so decoding a localised system text does not fail
  // on bad input.
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "replace"));
  if (!text) return;
  if (mapping.exception == ExceptionClass::os_error) {
    raise_os_error(text.get(), os_error);
  } else if (PyObject* type = exception_type(mapping.exception)) {
    PyErr_SetObject(type, text.get());
  }
}

void raise_patterns_refused(PyObject* details) noexcept {
  // The details are wrapped in a one-element tuple so that ValueError's args is (details,); a
  // tuple passed directly would be unpacked as the arguments. If packing fails, its MemoryError
  // stays set.
  PyRef wrapped(PyTuple_Pack(1, details));
  if (wrapped) PyErr_SetObject(PyExc_ValueError, wrapped.get());
}

void panic_abort() noexcept {
  // Flushed by hand because abort() does not flush stdio buffers.
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void raise_with_cause(PyObject* type, const char* message) noexcept {
  PyObject *cause_type, *cause, *traceback;
  // Takes ownership of the pending error and normalises it into an instance, attaching its
  // traceback so that it survives as the cause.
  PyErr_Fetch(&cause_type, &cause, &traceback);
  PyErr_NormalizeException(&cause_type, &cause, &traceback);
  if (cause && traceback) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(cause_type);
  Py_XDECREF(traceback);
  // With no pending error, the new exception is set without chaining.
  PyErr_SetString(type, message);
  if (cause == nullptr) return;
  PyObject *new_type, *error, *new_traceback;
  PyErr_Fetch(&new_type, &error, &new_traceback);
  // The new exception is fetched and normalised again to get an instance to chain to.
  PyErr_NormalizeException(&new_type, &error, &new_traceback);
  if (error) {
    // SetCause and SetContext each take one reference, so the cause needs a second one.
    Py_INCREF(cause);
    PyException_SetCause(error, cause);    // steals the reference
    PyException_SetContext(error, cause);  // steals the other one
  } else {
    // Normalising failed: the extra cause reference is dropped, and whatever that step set is
    // restored.
    Py_DECREF(cause);
  }
  PyErr_Restore(new_type, error, new_traceback);
}

}  // namespace tarvex::py
