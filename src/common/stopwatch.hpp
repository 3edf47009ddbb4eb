// Stopwatch: the monotonic clock behind every duration the engine reports.
//
// Durations are whole microseconds, fractions dropped, as an unsigned 128-bit
// value (the Python boundary turns it into an exact int). Start one with
// Stopwatch::start(), read it with elapsed_microseconds(); reading does not
// stop it. Plain values: safe to use from any thread.
#pragma once

#include <chrono>

namespace tarvex {

using Microseconds = unsigned __int128;

class Stopwatch {
 public:
  static Stopwatch start() noexcept { return Stopwatch(Clock::now()); }

  [[nodiscard]] Microseconds elapsed_microseconds() const noexcept {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
    return static_cast<Microseconds>(elapsed.count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  explicit Stopwatch(Clock::time_point started) noexcept : started_(started) {}
  Clock::time_point started_;
};

}  // namespace tarvex
