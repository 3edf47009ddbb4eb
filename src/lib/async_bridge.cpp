// The asyncio bridge and its module tarvex_async_bridge.
//
//   """Asyncio bridge of the Tarvex engine."""
//   __all__ = ["AsyncTaskError"]
//   class AsyncTaskError(Exception): ...
#include "lib/async_bridge.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "lib/convert.hpp"
#include "lib/errors.hpp"

namespace tarvex::py::bridge {

namespace {

// --- the shutdown gate ---

// Reports go out one at a time: the default unraisable hook writes a report in
// several pieces and lets other threads run in between, so the reports of
// several audits dropped at once (a loop closed with many pending) would come
// out interleaved. Waited for without the interpreter lock, so the lock and
// this mutex are never taken in the opposite order. Replaced in a forked
// child, where it may have been copied while held.
std::mutex* g_report_mutex = new std::mutex;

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
  g_report_mutex = new std::mutex;  // the old one may have been held by a parent thread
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

// --- the failure class ---

constexpr const char* kAsyncTaskErrorDoc =
    "Raised into the future of an asynchronous audit when its task fails inside the engine "
    "outside the pattern matching (a failure of the matching itself gives the "
    "\"ENGINE_EXECUTION_PANIC\" verdict instead).";

PyObject* g_async_task_error = nullptr;  // created once per process, never released

void raise_task_failure(const char* what) {
  PyObject* type = async_task_error_type();
  if (type == nullptr) return;
  PyErr_Format(type, "asynchronous audit task failed: %s",
               what != nullptr && *what != '\0' ? what : "unknown error");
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

// Runs on the loop's thread: self is (future, outcome, is_error).
PyObject* complete_future(PyObject* self, PyObject*) {
  PyObject* future = PyTuple_GetItem(self, 0);
  PyObject* outcome = PyTuple_GetItem(self, 1);
  PyObject* is_error = PyTuple_GetItem(self, 2);
  if (future == nullptr || outcome == nullptr || is_error == nullptr) return nullptr;
  const int cancelled = is_cancelled(future);
  if (cancelled < 0) return nullptr;
  if (cancelled) Py_RETURN_NONE;  // cancelled after the outcome was scheduled
  PyObject* method = (is_error == Py_True ? k_set_exception : k_set_result).get();
  if (method == nullptr) return nullptr;
  return PyObject_CallMethodObjArgs(future, method, outcome, nullptr);
}

PyMethodDef complete_future_def = {"_tarvex_audit_complete", complete_future, METH_NOARGS,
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

// The lock is held and the gate passed. Consumes `future` and `loop`. Returns
// an error that must be reported (the outcome could not be scheduled), or
// null.
PyRef deliver_locked(PyRef future, PyRef loop, PyRef (*build)(void*), void* context) noexcept {
  const int cancelled = is_cancelled(future.get());
  if (cancelled < 0) return take_exception();
  if (cancelled) return PyRef();  // a cancelled future gets nothing
  PyRef outcome;
  try {
    outcome = build(context);
  } catch (const std::exception& e) {
    raise_task_failure(e.what());
  } catch (...) {  // safe here: the gate keeps finalisation (and pthread_exit) away
    raise_task_failure(nullptr);
  }
  const bool is_error = !outcome;
  if (is_error) outcome = take_exception();
  PyRef callback;
  if (outcome) {
    PyRef self(PyTuple_Pack(3, future.get(), outcome.get(), is_error ? Py_True : Py_False));
    if (self) callback = PyRef(PyCFunction_NewEx(&complete_future_def, self.get(), nullptr));
  }
  if (callback && call_soon_threadsafe(loop.get(), callback.get())) return PyRef();
  // Most often "Event loop is closed": nobody is left to receive the outcome.
  return take_exception();
}

// Prints `error` (an exception instance) with its traceback through
// sys.unraisablehook, naming `future`.
void report_undeliverable(PyObject* future, PyRef error) noexcept {
  PyThreadState* thread = PyEval_SaveThread();
  std::lock_guard lock(*g_report_mutex);
  PyEval_RestoreThread(thread);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
  Py_INCREF(type);
  PyObject* traceback = PyException_GetTraceback(error.get());
  PyErr_Restore(type, error.release(), traceback);  // steals all three
  PyErr_WriteUnraisable(future);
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
    PyErr_SetString(PyExc_ImportError,
                    "tarvex_async_bridge does not support sub-interpreters: it can only be "
                    "imported by the interpreter that imported it first");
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

void FutureCompleter::complete_with(BuildFn build, void* context) noexcept {
  PyObject* loop = std::exchange(loop_, nullptr);
  PyObject* future = std::exchange(future_, nullptr);
  if (future == nullptr) return;
  PythonGate& gate = python_gate();
  if (!gate.enter()) return;  // the interpreter is exiting: leak rather than touch it
  const PyGILState_STATE state = PyGILState_Ensure();
  struct Build {
    BuildFn fn;
    void* context;
  } call{build, context};
  PyRef kept_future = PyRef::borrow(future);
  PyRef undeliverable = deliver_locked(
      PyRef(future), PyRef(loop),
      [](void* c) { auto* b = static_cast<Build*>(c); return PyRef(b->fn(b->context)); }, &call);
  if (undeliverable) report_undeliverable(kept_future.get(), std::move(undeliverable));
  kept_future = PyRef();
  PyGILState_Release(state);
  gate.leave();
}

// --- create_future ---

struct FutureCompleterAccess {
  static FutureCompleter make(PyObject* loop, PyObject* future,
                              std::shared_ptr<std::atomic<bool>> cancelled) noexcept {
    return FutureCompleter(loop, future, std::move(cancelled));
  }
};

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
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot start an asynchronous audit after interpreter shutdown");
    return std::nullopt;
  }
  return create_future_in_gate();
}

PyObject* async_task_error_type() noexcept {
  if (g_async_task_error == nullptr) {
    g_async_task_error = PyErr_NewExceptionWithDoc("tarvex_async_bridge.AsyncTaskError",
                                                   kAsyncTaskErrorDoc, PyExc_Exception, nullptr);
  }
  return g_async_task_error;
}

}  // namespace tarvex::py::bridge

PyMODINIT_FUNC PyInit_tarvex_async_bridge(void) {
  return tarvex::py::guarded([] { return tarvex::py::bridge::init_module(); });
}
