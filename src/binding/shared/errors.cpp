#include "binding/shared/errors.hpp"

#include <pthread.h>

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

enum class ExceptionClass {
  value_error,
  os_error,
  async_task_error,
};

struct FailureMapping {
  CoreFailure failure;
  ExceptionClass exception;
  std::string_view message_start;
  std::string_view empty_detail;  // stands for an empty detail
};

// Every CoreFailure, in declaration order.
constexpr FailureMapping kFailureMappings[] = {
    {CoreFailure::invalid_utf8_payload, ExceptionClass::value_error, "Invalid UTF-8 payload: ", ""},
    {CoreFailure::pattern_compilation, ExceptionClass::value_error,
     "Invalid RegexSet compilation: ", ""},
    {CoreFailure::journal_write, ExceptionClass::os_error, "Failed to write ledger journal: ", ""},
    {CoreFailure::journal_flush, ExceptionClass::os_error, "Failed to flush ledger queue: ", ""},
    {CoreFailure::async_task, ExceptionClass::async_task_error, "asynchronous audit task failed: ",
     "unknown error"},
};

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
    mapped = PyRef(PyObject_CallFunction(PyExc_OSError, "is", os_error, ""));
    if (!mapped) return;
    type = reinterpret_cast<PyObject*>(Py_TYPE(mapped.get()));
  }
  PyRef exception(PyObject_CallFunctionObjArgs(type, text, nullptr));
  if (!exception) return;
  if (os_error != 0) {
    PyRef code(PyLong_FromLong(os_error));
    if (!code || PyObject_SetAttrString(exception.get(), "errno", code.get()) != 0) return;
  }
  PyErr_SetObject(type, exception.get());
}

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

void report_line(const std::string& message, const std::source_location& where) {
  std::string line = "tarvex_core_rs: internal failure on thread " + thread_label() + " at " +
                     where.file_name() + ':' + std::to_string(where.line()) + " (" +
                     where.function_name() + "): " + message + '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

PyObject* internal_error_type() noexcept {
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc("tarvex_core_rs.TarvexInternalError",
                                                 kInternalErrorDoc, PyExc_BaseException, nullptr);
  }
  return g_internal_error;
}

void raise_from_current_exception(std::source_location where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    report_line(e.what(), e.where());
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.what());
  } catch (const std::exception& e) {
    report_line(e.what(), where);
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, e.what());
  } catch (...) {
    report_line("unknown failure", where);
    if (PyObject* type = internal_error_type()) PyErr_SetString(type, "unknown failure");
  }
}

PyObject* async_task_error_type() noexcept {
  if (g_async_task_error == nullptr) {
    g_async_task_error = PyErr_NewExceptionWithDoc("tarvex_async_bridge.AsyncTaskError",
                                                   kAsyncTaskErrorDoc, PyExc_Exception, nullptr);
  }
  return g_async_task_error;
}

void raise_core_failure(CoreFailure failure, std::string_view detail, int os_error) noexcept {
  const FailureMapping& mapping = kFailureMappings[static_cast<std::size_t>(failure)];
  if (mapping.exception != ExceptionClass::os_error) {
    detail = detail.substr(0, detail.find('\0'));  // as printf's %s reads it
  }
  if (detail.empty()) detail = mapping.empty_detail;
  std::string message;
  try {
    message.reserve(mapping.message_start.size() + detail.size());
    message.append(mapping.message_start).append(detail);
  } catch (...) {
    PyErr_NoMemory();
    return;
  }
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "replace"));
  if (!text) return;
  switch (mapping.exception) {
    case ExceptionClass::value_error:
      PyErr_SetObject(PyExc_ValueError, text.get());
      return;
    case ExceptionClass::os_error:
      raise_os_error(text.get(), os_error);
      return;
    case ExceptionClass::async_task_error:
      if (PyObject* type = async_task_error_type()) PyErr_SetObject(type, text.get());
      return;
  }
}

void panic_abort() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void raise_with_cause(PyObject* type, const char* message) noexcept {
  PyObject *cause_type, *cause, *traceback;
  PyErr_Fetch(&cause_type, &cause, &traceback);
  PyErr_NormalizeException(&cause_type, &cause, &traceback);
  if (cause && traceback) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(cause_type);
  Py_XDECREF(traceback);
  PyErr_SetString(type, message);
  if (cause == nullptr) return;
  PyObject *new_type, *error, *new_traceback;
  PyErr_Fetch(&new_type, &error, &new_traceback);
  PyErr_NormalizeException(&new_type, &error, &new_traceback);
  if (error) {
    Py_INCREF(cause);
    PyException_SetCause(error, cause);    // steals the reference
    PyException_SetContext(error, cause);  // steals the other one
  } else {
    Py_DECREF(cause);
  }
  PyErr_Restore(new_type, error, new_traceback);
}

}  // namespace tarvex::py
