// The asyncio bridge and its module tarvex_async_bridge.
//
//   """Asyncio bridge of the Tarvex engine."""
//   __all__ = ["AsyncTaskError"]
//   class AsyncTaskError(Exception): ...
#include "binding/tarvex_core_rs/async_bridge.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"

namespace tarvex::py::bridge {

struct FutureCompleterAccess {
  static FutureCompleter make(PyObject* loop, PyObject* future,
                              std::shared_ptr<std::atomic<bool>> cancelled) noexcept {
    FutureCompleter completer;
    completer.loop_ = loop;
    completer.future_ = future;
    completer.cancelled_ = std::move(cancelled);
    return completer;
  }
  static PyObject* take_loop(FutureCompleter& c) noexcept { return std::exchange(c.loop_, nullptr); }
  static PyObject* take_future(FutureCompleter& c) noexcept {
    return std::exchange(c.future_, nullptr);
  }
  static FutureCompleter& completer(Completion& c) noexcept { return c.completer_; }
  static Completion*& next(Completion& c) noexcept { return c.next_; }
  static PyObject* take_held(Completion& c) noexcept { return std::exchange(c.held_, nullptr); }
};

namespace {

// --- the shutdown gate ---

// Lets foreign threads into Python until the interpreter starts to exit.
// Never destroyed: pool threads may still look at it while the process exits.
class PythonGate {
 public:
  PythonGate() { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); }

  // True if the caller may take the interpreter lock; it must leave() after.
  [[nodiscard]] bool enter() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }

  void leave() noexcept {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --inside_ == 0 && closed_;
    }
    if (last) drained_.notify_all();
  }

  // Closes the gate and waits for the threads inside. Call without the lock.
  void close_and_wait() noexcept {
    std::unique_lock lock(mutex_);
    closed_ = true;
    drained_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

  std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

PythonGate& python_gate() {
  static PythonGate* const gate = new PythonGate;
  return *gate;
}

// The mutex is held across fork() so that the child gets it unlocked and a
// count that means something: none of the parent's threads came along.
void PythonGate::before_fork() noexcept { python_gate().mutex_.lock(); }
void PythonGate::after_fork_in_parent() noexcept { python_gate().mutex_.unlock(); }
void PythonGate::after_fork_in_child() noexcept {
  python_gate().inside_ = 0;
  python_gate().mutex_.unlock();
}

// atexit callback: no foreign thread enters Python after this returns.
PyObject* close_python_gate(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  python_gate().close_and_wait();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_python_gate_def = {
    "_tarvex_close_async_gate", close_python_gate, METH_NOARGS,
    "Stops asynchronous audits from entering Python once the interpreter exits."};

bool g_atexit_registered = false;  // guarded by the interpreter lock

bool register_atexit() {
  if (g_atexit_registered) return true;
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef callback(PyCFunction_NewEx(&close_python_gate_def, nullptr, nullptr));
  if (!callback) return false;
  PyRef done(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!done) return false;
  g_atexit_registered = true;
  return true;
}

// --- Python-side callbacks ---

InternedKey k_cancelled{"cancelled"};
InternedKey k_set_result{"set_result"};
InternedKey k_set_exception{"set_exception"};
InternedKey k_create_future{"create_future"};
InternedKey k_add_done_callback{"add_done_callback"};
InternedKey k_call_soon_threadsafe{"call_soon_threadsafe"};
InternedKey k_context{"context"};

// future.cancelled(): 1, 0, or -1 with the error set.
int is_cancelled(PyObject* future) {
  PyObject* name = k_cancelled.get();
  if (name == nullptr) return -1;
  PyRef answer(PyObject_CallMethodObjArgs(future, name, nullptr));
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
constexpr const char* kCancelFlagCapsule = "tarvex_async_bridge.cancel_flag";

void free_cancel_flag(PyObject* capsule) {
  delete static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kCancelFlagCapsule));
}

// The future's done-callback: self is the capsule of the audit's cancel flag.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  const int cancelled = is_cancelled(future);
  if (cancelled < 0) return nullptr;
  if (cancelled) {
    auto* flag = static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kCancelFlagCapsule));
    if (flag == nullptr) return nullptr;
    (*flag)->store(true, std::memory_order_release);
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_tarvex_audit_done", on_future_done, METH_O, nullptr};

// Runs on the loop's thread: self is a list of (future, outcome, is_error).
// Each future is checked again: it may have been cancelled since its outcome
// was scheduled. A failure is reported and the others are completed anyway.
PyObject* complete_futures(PyObject* self, PyObject*) {
  const Py_ssize_t count = PyList_Size(self);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* entry = PyList_GetItem(self, i);
    PyObject* future = entry != nullptr ? PyTuple_GetItem(entry, 0) : nullptr;
    PyObject* outcome = entry != nullptr ? PyTuple_GetItem(entry, 1) : nullptr;
    PyObject* is_error = entry != nullptr ? PyTuple_GetItem(entry, 2) : nullptr;
    if (future == nullptr || outcome == nullptr || is_error == nullptr) return nullptr;
    const int cancelled = is_cancelled(future);
    if (cancelled == 0) {
      PyObject* method = (is_error == Py_True ? k_set_exception : k_set_result).get();
      PyRef done(method != nullptr ? PyObject_CallMethodObjArgs(future, method, outcome, nullptr)
                                   : nullptr);
      if (!done) PyErr_WriteUnraisable(future);
    } else if (cancelled < 0) {
      PyErr_WriteUnraisable(future);
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef complete_futures_def = {"_tarvex_audits_complete", complete_futures, METH_NOARGS,
                                    nullptr};

// The exception set now, normalised and with its traceback attached, or null.
PyRef take_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef(value);
}

// loop.call_soon_threadsafe(callback, context=None)
PyRef call_soon_threadsafe(PyObject* loop, PyObject* callback) {
  PyObject* name = k_call_soon_threadsafe.get();
  PyObject* context = k_context.get();
  if (name == nullptr || context == nullptr) return PyRef();
  PyRef method(PyObject_GetAttr(loop, name));
  PyRef args(PyTuple_Pack(1, callback));
  PyRef kwargs(PyDict_New());
  if (!method || !args || !kwargs || PyDict_SetItem(kwargs.get(), context, Py_None) != 0) {
    return PyRef();
  }
  return PyRef(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

// --- the completion queue ---

// Completions waiting for a deliverer. Whoever posts to an idle queue becomes
// the deliverer and keeps taking from it until it is empty.
class CompletionQueue {
 public:
  CompletionQueue() { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); }

  // Appends `completion`; true if the caller must now deliver the queue.
  [[nodiscard]] bool post(Completion* completion) noexcept;
  // Everything queued (a list linked through next_), or null once the queue
  // is empty, which ends the caller's turn as deliverer.
  [[nodiscard]] Completion* take_or_finish() noexcept;

 private:
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

  std::mutex mutex_;
  Completion* head_ = nullptr;
  Completion* tail_ = nullptr;
  bool delivering_ = false;
};

CompletionQueue& completion_queue() {
  static CompletionQueue* const queue = new CompletionQueue;  // never destroyed, like the gate
  return *queue;
}

// A deliverer holds the lock for one slice of the queue at most. The lock's
// hand-over is not fair: a thread that asks for it again at once (the same
// deliverer, or the next one) usually wins it back from the event loop's
// thread, which then waits again, for 5 ms at a time. So a deliverer does not
// ask for it within kPause of the last deliverer's release.
constexpr auto kSlice = std::chrono::microseconds(200);
constexpr auto kPause = std::chrono::microseconds(100);
using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> g_lock_released_at{0};  // by the last deliverer

void wait_for_turn() noexcept {
  const Clock::time_point turn =
      Clock::time_point(Clock::duration(g_lock_released_at.load(std::memory_order_relaxed))) +
      kPause;
  if (Clock::now() < turn) std::this_thread::sleep_until(turn);
}

// The outcomes of a slice bound for one loop, scheduled with a single
// call_soon_threadsafe: each call wakes the loop through its self-pipe, a
// system call during which the lock is let go and then fought over, so one
// call per outcome would hand the lock back and forth with the loop's thread
// (and keep it waiting) once per outcome.
class LoopBatch {
 public:
  // Adds one outcome; the entries gathered so far are scheduled first if they
  // are for another loop. Consumes nothing; the lock is held.
  void add(PyObject* loop, PyObject* future, PyObject* outcome, bool is_error) noexcept {
    if (loop_ && loop_.get() != loop) schedule();
    if (!entries_) {
      entries_ = PyRef(PyList_New(0));
      loop_ = PyRef::borrow(loop);
    }
    PyRef entry(PyTuple_Pack(3, future, outcome, is_error ? Py_True : Py_False));
    if (!entries_ || !entry || PyList_Append(entries_.get(), entry.get()) != 0) {
      PyErr_WriteUnraisable(future);  // out of memory: this outcome is lost
      if (!entries_) loop_ = PyRef();
    }
  }

  // Schedules the gathered entries; if the loop refuses (it is closed), each
  // future's outcome is dropped with the error reported.
  void schedule() noexcept {
    PyRef loop = std::move(loop_);
    PyRef entries = std::move(entries_);
    if (!entries || PyList_Size(entries.get()) == 0) return;
    PyRef callback(PyCFunction_NewEx(&complete_futures_def, entries.get(), nullptr));
    if (callback && call_soon_threadsafe(loop.get(), callback.get())) return;
    // Most often "Event loop is closed": nobody is left to receive these.
    PyRef error = take_exception();
    if (!error) return;
    for (Py_ssize_t i = 0, n = PyList_Size(entries.get()); i < n; ++i) {
      PyObject* future = PyTuple_GetItem(PyList_GetItem(entries.get(), i), 0);
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
      Py_INCREF(type);
      Py_INCREF(error.get());
      PyErr_Restore(type, error.get(), PyException_GetTraceback(error.get()));
      PyErr_WriteUnraisable(future);
    }
  }

 private:
  PyRef loop_;
  PyRef entries_;  // list of (future, outcome, is_error)
};

// The lock is held and the gate passed: one completion, as described in the
// header, up to its place in `batch`. The completer's references are
// released here.
void deliver_one(Completion& completion, LoopBatch& batch) noexcept {
  FutureCompleter& completer = FutureCompleterAccess::completer(completion);
  PyRef future(FutureCompleterAccess::take_future(completer));
  PyRef loop(FutureCompleterAccess::take_loop(completer));
  if (!future) return;
  const int cancelled = completion.cancelled() ? 1 : is_cancelled(future.get());
  if (cancelled < 0) PyErr_WriteUnraisable(future.get());
  if (cancelled != 0) return;  // a cancelled future gets nothing

  PyRef outcome;
  try {
    outcome = completion.build();
  } catch (const std::exception& e) {
    raise_core_failure(CoreFailure::async_task, e.what() != nullptr ? e.what() : "");
  } catch (...) {  // safe here: the gate keeps finalisation (and pthread_exit) away
    raise_core_failure(CoreFailure::async_task, "");
  }
  const bool is_error = !outcome;
  if (is_error) outcome = take_exception();
  if (!outcome) {
    PyErr_WriteUnraisable(future.get());
    return;
  }
  batch.add(loop.get(), future.get(), outcome.get(), is_error);
}

// Delivers completions from `list` for one slice; returns the rest.
Completion* deliver_slice(Completion* list) noexcept {
  PythonGate& gate = python_gate();
  auto next = [](Completion* c) { return std::exchange(FutureCompleterAccess::next(*c), nullptr); };
  if (!gate.enter()) {
    // The interpreter is exiting: drop them without touching Python (their
    // references, held objects included, are leaked).
    while (list != nullptr) delete std::exchange(list, next(list));
    return nullptr;
  }
  wait_for_turn();
  const PyGILState_STATE state = PyGILState_Ensure();
  const Clock::time_point until = Clock::now() + kSlice;
  {
    LoopBatch batch;
    do {
      std::unique_ptr<Completion> completion(std::exchange(list, next(list)));
      deliver_one(*completion, batch);
      Py_XDECREF(FutureCompleterAccess::take_held(*completion));
    } while (list != nullptr && Clock::now() < until);
    batch.schedule();
  }  // the batch's references go with the lock still held
  PyGILState_Release(state);
  g_lock_released_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  gate.leave();
  return list;
}

bool CompletionQueue::post(Completion* completion) noexcept {
  std::lock_guard lock(mutex_);
  if (tail_ != nullptr) {
    FutureCompleterAccess::next(*tail_) = completion;
  } else {
    head_ = completion;
  }
  tail_ = completion;
  return !std::exchange(delivering_, true);
}

Completion* CompletionQueue::take_or_finish() noexcept {
  std::lock_guard lock(mutex_);
  if (head_ == nullptr) delivering_ = false;
  tail_ = nullptr;
  return std::exchange(head_, nullptr);
}

// The mutex is held across fork(); the child starts with nothing queued and
// nobody delivering (the parent's completions stay behind, leaked).
void CompletionQueue::before_fork() noexcept { completion_queue().mutex_.lock(); }
void CompletionQueue::after_fork_in_parent() noexcept { completion_queue().mutex_.unlock(); }
void CompletionQueue::after_fork_in_child() noexcept {
  CompletionQueue& queue = completion_queue();
  queue.head_ = queue.tail_ = nullptr;
  queue.delivering_ = false;
  queue.mutex_.unlock();
}

// --- the bridge's module ---

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvex_async_bridge",
    "Asyncio bridge of the Tarvex engine: holds AsyncTaskError, the failure of an asynchronous "
    "task.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;  // remembered like tarvex_core_rs itself
std::int64_t g_interpreter = -1;

PyObject* init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (g_interpreter != -1 && id != g_interpreter) {
    raise_core_failure(CoreFailure::bridge_sub_interpreter);
    return nullptr;
  }
  if (g_module == nullptr) {
    PyRef module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyObject* error = async_task_error_type();
    if (error == nullptr) return nullptr;
    Py_INCREF(error);
    if (PyModule_AddObject(module.get(), "AsyncTaskError", error) != 0) {
      Py_DECREF(error);
      return nullptr;
    }
    PyRef all(Py_BuildValue("[s]", "AsyncTaskError"));
    if (!all || PyModule_AddObject(module.get(), "__all__", all.get()) != 0) return nullptr;
    (void)all.release();  // stolen by PyModule_AddObject
    g_interpreter = id;
    g_module = module.release();
  }
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace

// --- FutureCompleter ---

FutureCompleter::FutureCompleter(FutureCompleter&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)),
      future_(std::exchange(other.future_, nullptr)),
      cancelled_(std::move(other.cancelled_)) {}

FutureCompleter& FutureCompleter::operator=(FutureCompleter&& other) noexcept {
  // Only ever assigned to an empty completer; anything held would be leaked.
  loop_ = std::exchange(other.loop_, nullptr);
  future_ = std::exchange(other.future_, nullptr);
  cancelled_ = std::move(other.cancelled_);
  return *this;
}

void complete_later(std::unique_ptr<Completion> completion) noexcept {
  CompletionQueue& queue = completion_queue();
  if (!queue.post(completion.release())) return;  // the deliverer at work will take it
  Completion* list = queue.take_or_finish();
  while (list != nullptr) {
    list = deliver_slice(list);
    if (list == nullptr) list = queue.take_or_finish();
  }
}

// --- create_future ---

namespace {

std::optional<PendingFuture> create_future_in_gate() {
  static PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop, kept for the process
  if (get_running_loop == nullptr) {
    PyRef asyncio(PyImport_ImportModule("asyncio"));
    if (!asyncio) return std::nullopt;
    get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (get_running_loop == nullptr) return std::nullopt;
  }
  PyRef loop(PyObject_CallObject(get_running_loop, nullptr));
  if (!loop || !register_atexit()) return std::nullopt;
  PyObject* create = k_create_future.get();
  PyObject* add_done_callback = k_add_done_callback.get();
  if (create == nullptr || add_done_callback == nullptr) return std::nullopt;
  PyRef future(PyObject_CallMethodObjArgs(loop.get(), create, nullptr));
  if (!future) return std::nullopt;

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto* capsule_flag = new CancelFlag(flag);
  PyRef capsule(PyCapsule_New(capsule_flag, kCancelFlagCapsule, &free_cancel_flag));
  if (!capsule) {
    delete capsule_flag;
    return std::nullopt;
  }
  PyRef on_done(PyCFunction_NewEx(&on_future_done_def, capsule.get(), nullptr));
  if (!on_done) return std::nullopt;
  PyRef added(PyObject_CallMethodObjArgs(future.get(), add_done_callback, on_done.get(), nullptr));
  if (!added) return std::nullopt;

  PyObject* completer_future = future.get();
  Py_INCREF(completer_future);
  return PendingFuture{std::move(future),
                       FutureCompleterAccess::make(loop.release(), completer_future,
                                                   std::move(flag))};
}

// Holds a place inside the gate for the calling thread.
class GatePass {
 public:
  explicit GatePass(PythonGate& gate) noexcept : gate_(gate), inside_(gate.enter()) {}
  ~GatePass() {
    if (inside_) gate_.leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  explicit operator bool() const noexcept { return inside_; }

 private:
  PythonGate& gate_;
  bool inside_;
};

}  // namespace

std::optional<PendingFuture> create_future() {
  // The calling thread holds the lock, but the Python code run from here (the
  // loop's create_future, a first import) may hand it to other threads and
  // then ask for it back. Once finalisation has begun, 3.11 answers that with
  // pthread_exit, whose unwinding through these C++ frames would release
  // references without the lock or abort the process. Inside the gate, the
  // atexit callback waits for this thread; once the gate is closed, no audit
  // starts.
  GatePass pass(python_gate());
  if (!pass) {
    raise_core_failure(CoreFailure::after_shutdown);
    return std::nullopt;
  }
  return create_future_in_gate();
}

}  // namespace tarvex::py::bridge

PyMODINIT_FUNC PyInit_tarvex_async_bridge(void) {
  return tarvex::py::guarded([] { return tarvex::py::bridge::init_module(); });
}
