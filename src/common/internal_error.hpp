// InternalError: a broken invariant inside the core.
//
// The core reports every expected failure (bad input, unreadable files) by
// its result. An InternalError is thrown only when something that must not
// happen did (a pattern database that will not load, a matcher that reports an
// error). The Python boundary turns it into the engine's internal-error
// exception and writes one line naming the thread, the source location and the
// message; nothing else catches it.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace tarvex {

class InternalError : public std::runtime_error {
 public:
  InternalError(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}

  // Where the failure was detected.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Throws InternalError with the caller's source location.
[[noreturn]] inline void fail(const std::string& message,
                              std::source_location where = std::source_location::current()) {
  throw InternalError(message, where);
}

}  // namespace tarvex
