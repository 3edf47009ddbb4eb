// The asyncio bridge: a future on the caller's running event loop, completed
// later from threads that Python does not know.
//
//   # on the loop's thread, interpreter lock held
//   pending = create_future()      # asyncio.get_running_loop().create_future()
//   completion->set_completer(std::move(pending->completer))
//   ... hand `completion` to a worker thread, return pending->future ...
//   # on the worker thread, lock not held
//   complete_later(std::move(completion))
//
// create_future() raises whatever asyncio raises (RuntimeError "no running
// event loop" when none runs in this thread). It attaches a done-callback to
// the future that records a cancellation in a flag the worker reads without
// the lock (Completion::cancelled()).
//
// A completion may also hold a reference to an object that the work reads
// without the lock (the payload of an audit): Completion::hold(). The
// deliverer releases it, lock held, once it is done with the completion,
// whatever became of the outcome (delivered, cancelled, refused by a closed
// loop).
//
// complete_later() queues the completion. The first worker to find the queue
// idle becomes its deliverer: it takes the interpreter lock (PyGILState_Ensure)
// once for a slice of the queue, at most a fraction of a millisecond, then
// hands the lock back so the event loop is never kept waiting; the other
// workers return to their jobs at once. For each completion, lock held:
//   - a cancelled future is left alone;
//   - otherwise build() makes the outcome: its result is the future's result,
//     a Python error it sets, or a C++ exception it throws (as
//     AsyncTaskError), the future's exception;
//   - loop.call_soon_threadsafe(callback, context=None) schedules a callback
//     that checks again, on the loop's thread, that the future is not
//     cancelled before set_result()/set_exception(); one such callback carries
//     all the outcomes of a slice that go to the same loop;
//   - if the loop refuses (it is closed), the error goes with its traceback
//     to sys.unraisablehook (by default: printed on stderr), once for each
//     future, and the outcomes are dropped; the futures never complete. One
//     thread delivers at a time, so these reports never interleave.
//
// Interpreter shutdown. A thread must not ask for the lock once finalisation
// has begun: 3.11 ends such a thread with pthread_exit, which aborts the
// process when it unwinds through a noexcept frame or a catch (...), and
// would release references without the lock on its way. The first
// create_future() registers an atexit callback, which runs before
// finalisation begins: it closes a gate and waits, with the lock released,
// for the threads inside it (deliverers, and create_future() itself, which
// runs Python code). A deliverer that finds the gate closed drops its
// completions without touching Python, knowingly leaking their few
// references (held objects included: the process is ending), and a
// create_future() raises RuntimeError.
//
// fork(): the child starts with an empty queue (completions pending in the
// parent never complete there, and their references stay taken) and no
// deliverer.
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

#include "binding/shared/pyref.hpp"

namespace tarvex::py::bridge {

// One future's loop, the future (strong references, released by the deliverer
// with the lock held) and its cancellation flag.
class FutureCompleter {
 public:
  FutureCompleter() noexcept = default;
  FutureCompleter(FutureCompleter&& other) noexcept;
  FutureCompleter& operator=(FutureCompleter&& other) noexcept;
  FutureCompleter(const FutureCompleter&) = delete;
  FutureCompleter& operator=(const FutureCompleter&) = delete;
  // Never touches Python: references still held are leaked (this happens only
  // when the process is exiting or in a forked child).
  ~FutureCompleter() = default;

  // True once the future has been cancelled (as seen by its done-callback).
  bool cancelled() const noexcept {
    return cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire);
  }

 private:
  friend struct FutureCompleterAccess;  // the bridge's own code, in the .cpp

  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

struct PendingFuture {
  PyRef future;  // for the caller
  FutureCompleter completer;
};

// A future on the running loop of this thread, or nullopt with the error set.
[[nodiscard]] std::optional<PendingFuture> create_future();

// One outcome on its way to its future.
class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  virtual ~Completion() = default;  // never touches Python

  void set_completer(FutureCompleter completer) noexcept { completer_ = std::move(completer); }
  bool cancelled() const noexcept { return completer_.cancelled(); }

  // Keeps `object` alive until the deliverer is done with this completion;
  // the deliverer releases it with the lock held. Call once, lock held, after
  // the last step that can fail before complete_later(): a completion
  // destroyed any other way leaks the reference.
  void hold(PyRef object) noexcept { held_ = object.release(); }

  // Makes the outcome, lock held: the future's result, or null with the
  // Python error (the future's exception) set. May throw.
  virtual PyRef build() = 0;

 private:
  friend struct FutureCompleterAccess;
  FutureCompleter completer_;
  PyObject* held_ = nullptr;    // see hold()
  Completion* next_ = nullptr;  // the queue is an intrusive list: posting never allocates
};

// Queues `completion` for delivery. Call without the lock, from any thread.
void complete_later(std::unique_ptr<Completion> completion) noexcept;

}  // namespace tarvex::py::bridge
