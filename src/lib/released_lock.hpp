// ReleasedLock: the interpreter lock released for the life of a scope.
//
//   {
//     ReleasedLock unlocked;
//     ... work that touches no Python object ...
//   }  // the lock is taken back here, also when the work throws
//
// Entry points release the lock for work proportional to their input, so
// that other threads run meanwhile.
#pragma once

#include "lib/python.hpp"

namespace tarvex::py {

class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace tarvex::py
