// CHandle: the one owner family for handles of C libraries.
//
// Each handle type gets its owner in one alias line beside the code that
// uses it, naming the library's release function:
//
//   using HsDatabase = CHandle<hs_database_t, hs_free_database>;
//
// CHandle<T, Free> is a std::unique_ptr<T> whose deleter calls Free(handle)
// and ignores what it returns; a null handle is never passed to Free. A
// release that takes more than the handle (a stream closed without a
// scratch space) or more than one call (a parser cleared, then deleted) gets
// a small named function, then its alias line. Owning a handle before
// anything else can fail is the point: an exception between a library's
// allocation and its release then leaks nothing.
//
// File descriptors are integers, not pointers: UniqueFd
// (common/regular_file.hpp) owns them.
#pragma once

#include <memory>

namespace tarvex {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    static_cast<void>(Free(handle));
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace tarvex
