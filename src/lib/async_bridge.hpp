// The asyncio bridge: a future on the caller's running event loop, completed
// later from a thread that Python does not know.
//
//   # on the loop's thread, interpreter lock held
//   pending = create_future()      # asyncio.get_running_loop().create_future()
//   ... hand pending->completer to a worker thread, return pending->future ...
//   # on the worker thread, lock not held
//   completer.complete(build)      # build() -> PyRef, run with the lock held
//
// create_future() raises whatever asyncio raises (RuntimeError "no running
// event loop" when none runs in this thread). It attaches a done-callback to
// the future that records a cancellation in a flag the worker reads without
// the lock (FutureCompleter::cancelled()).
//
// complete(build) takes the interpreter lock for itself (PyGILState_Ensure)
// and then:
//   - leaves a cancelled future alone;
//   - otherwise calls build(): its result is the future's result; a Python
//     error it sets, or a C++ exception it throws (as AsyncTaskError), the
//     future's exception;
//   - hands that outcome to loop.call_soon_threadsafe(callback, context=None);
//     the callback, on the loop's thread, checks again that the future is not
//     cancelled before set_result()/set_exception();
//   - if the loop refuses (it is closed), reports the error with its traceback
//     through sys.unraisablehook (by default: printed on stderr) and drops the
//     outcome; the future never completes.
//
// Interpreter shutdown. A thread that is not Python's own must not take the
// lock once finalisation has begun (3.11 ends such a thread with pthread_exit,
// which aborts the process when it unwinds through a noexcept frame). The
// first create_future() registers an atexit callback, which runs before
// finalisation begins: it closes a gate and waits, with the lock released,
// for the completions already past the gate. A completion that finds the gate
// closed returns without touching Python, leaking its few references.
//
// The bridge's own module, tarvex_async_bridge, holds AsyncTaskError (derived
// from Exception). Its initialiser is exported from the same shared library
// as tarvex_core_rs; load it with
//   importlib.machinery.ExtensionFileLoader("tarvex_async_bridge",
//                                           tarvex_core_rs.__file__)
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>

#include "lib/pyref.hpp"

namespace tarvex::py::bridge {

struct PendingFuture;

// A future on the running loop of this thread, or nullopt with the error set.
[[nodiscard]] std::optional<PendingFuture> create_future();

class FutureCompleter {
 public:
  FutureCompleter() noexcept = default;
  FutureCompleter(FutureCompleter&& other) noexcept;
  FutureCompleter& operator=(FutureCompleter&& other) noexcept;
  FutureCompleter(const FutureCompleter&) = delete;
  FutureCompleter& operator=(const FutureCompleter&) = delete;
  // Never touches Python: references that complete() did not release are
  // leaked (this only happens when the process is exiting or after fork()).
  ~FutureCompleter() = default;

  // True once the future has been cancelled (as seen by its done-callback).
  bool cancelled() const noexcept {
    return cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire);
  }

  // Completes the future as described above. Call once, on a thread that does
  // not hold the interpreter lock. `build` returns a PyRef (null with a Python
  // error set on failure) and may throw.
  template <typename Build>
  void complete(Build&& build) noexcept {
    complete_with(
        [](void* context) -> PyObject* {
          return (*static_cast<std::remove_reference_t<Build>*>(context))().release();
        },
        static_cast<void*>(&build));
  }

 private:
  friend struct FutureCompleterAccess;  // create_future(), in the .cpp
  using BuildFn = PyObject* (*)(void* context);

  FutureCompleter(PyObject* loop, PyObject* future,
                  std::shared_ptr<std::atomic<bool>> cancelled) noexcept
      : loop_(loop), future_(future), cancelled_(std::move(cancelled)) {}
  void complete_with(BuildFn build, void* context) noexcept;

  PyObject* loop_ = nullptr;    // strong references, released by complete()
  PyObject* future_ = nullptr;  // with the lock held
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

struct PendingFuture {
  PyRef future;  // for the caller
  FutureCompleter completer;
};

// The bridge's failure class (borrowed; created once per process on first
// use), or null with the error set.
PyObject* async_task_error_type() noexcept;

}  // namespace tarvex::py::bridge
