/*
 * Turns C++ exceptions caught at the Python boundary into Python exceptions and chains one Python
 * error under another. raise_from_current_exception rethrows the exception in flight to sort it by
 * type: bad_alloc becomes MemoryError, and anything else first writes one diagnostic line on
 * stderr and then sets the internal-error class. That class is built on first use and kept in a
 * global for the rest of the process. raise_with_cause replaces the pending error with a new one
 * that points back to the old.
 */
#include "lib/errors.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "common/internal_error.hpp"
#include "lib/pyref.hpp"

namespace tarvex::py {

namespace {

constexpr const char* kInternalErrorDoc =
    "Raised when the Tarvex engine meets an internal failure (a broken invariant), not a problem "
    "with the caller's input.\n\n"
    "It derives from BaseException rather than Exception, like SystemExit: an ordinary "
    "`except Exception` does not swallow it, so it propagates to the top of the program unless "
    "caught deliberately. The engine object that raised it stays usable.";

PyObject* g_internal_error = nullptr;  // created once per process, never released

// Gives the thread's name in quotes, when the platform reports a non-empty one, followed by the
// thread id.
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

// Produces, for example, "tarvex_core_rs: internal failure on thread 'worker' (id 42) at
// src/x.cpp:10 (run): boom", and flushes at once so the line appears even if the process then
// aborts.
void report_line(const std::string& message, const std::source_location& where) {
  std::string line = "tarvex_core_rs: internal failure on thread " + thread_label() + " at " +
                     where.file_name() + ':' + std::to_string(where.line()) + " (" +
                     where.function_name() + "): " + message + '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

PyObject* internal_error_type() noexcept {
  // If creation fails, the global stays null, so a later call tries again, and this call returns
  // null with the creation error set.
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc("tarvex_core_rs.TarvexInternalError",
                                                 kInternalErrorDoc, PyExc_BaseException, nullptr);
  }
  return g_internal_error;
}

void raise_from_current_exception(std::source_location where) {
  try {
    // Rethrowing is the only way to learn the type of the exception in flight, so this must run
    // inside a catch block.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    // InternalError carries its own throw site, which is more precise than the caller's location.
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

void panic_abort() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void raise_with_cause(PyObject* type, const char* message) noexcept {
  PyObject *cause_type, *cause, *traceback;
  PyErr_Fetch(&cause_type, &cause, &traceback);
  // The traceback is attached to the cause itself so that it is still shown once the cause is
  // chained.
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
    // Fetching left one reference to the cause; this adds a second, so each of the next two calls
    // can steal one.
    Py_INCREF(cause);
    PyException_SetCause(error, cause);    // steals the reference
    PyException_SetContext(error, cause);  // steals the other one
  } else {
    // The new error could not be normalised, so the cause is dropped rather than leaked.
    Py_DECREF(cause);
  }
  PyErr_Restore(new_type, error, new_traceback);
}

}  // namespace tarvex::py
