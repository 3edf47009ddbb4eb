// PyRef: the owner of one strong reference to a Python object.
//
// Every PyObject* that the binding owns lives in a PyRef, so that every exit path
// releases it. PyRef(p) steals a new reference (null allowed: the call that
// produced it failed and set the error); PyRef::borrow() takes a new one.
// Use only with the interpreter lock held.
#pragma once

#include <utility>

#include "binding/shared/python.hpp"

namespace tarvex::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  explicit PyRef(PyObject* stolen) noexcept : p_(stolen) {}
  static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace tarvex::py
