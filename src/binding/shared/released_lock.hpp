// ReleasedLock: the interpreter lock released for the life of a scope.
//
//   {
//     ReleasedLock unlocked;
//     ... work that touches no Python object ...
//     if (!unlocked.no_signal_pending()) ...  // Ctrl-C: the exception is set
//   }  // the lock is taken back here, also when the work throws
//
// Entry points release the lock for work proportional to their input, so
// that other threads run meanwhile; long work asks no_signal_pending() now
// and then (it takes the lock back for that moment) so that Ctrl-C stops it.
#pragma once

#include "binding/shared/python.hpp"

namespace tarvex::py {

class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Runs f() with the lock held again, and releases it after.
  template <typename F>
  auto with_lock(F&& f) {
    PyEval_RestoreThread(state_);
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return f();
  }

  // False when a signal handler raised (its exception stays set): the work
  // should stop. Called from the thread that released the lock.
  bool no_signal_pending() {
    return with_lock([] { return PyErr_CheckSignals() == 0; });
  }

 private:
  PyThreadState* state_;
};

}  // namespace tarvex::py
