// Result<T, E>: a value or the error that prevented it, for operations that
// report failure by their result (C++20 has no std::expected).
//
//   Result<HsDatabase> compile(...) {
//     if (failed) return Failure(std::string("message"));
//     return HsDatabase(db);
//   }
//   Result<HsDatabase> db = compile(...);
//   if (!db) report(db.error());
//   use(*db);
//
// Reading the value of a failed result (or the error of a successful one) is
// a broken invariant and throws InternalError. E defaults to a message.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/internal_error.hpp"

namespace tarvex {

// The error of a failed Result, as returned by the operation.
template <typename E>
struct Failure {
  E error;
};
template <typename E>
Failure(E) -> Failure<E>;

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure)  // NOLINT: implicit
      : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T& value() & {
    if (!has_value()) fail("a failed result has no value");
    return std::get<0>(state_);
  }
  const T& value() const& {
    if (!has_value()) fail("a failed result has no value");
    return std::get<0>(state_);
  }
  const E& error() const& {
    if (has_value()) fail("a successful result has no error");
    return std::get<1>(state_);
  }
  E&& error() && {
    if (has_value()) fail("a successful result has no error");
    return std::move(std::get<1>(state_));
  }

 private:
  std::variant<T, E> state_;
};

}  // namespace tarvex
