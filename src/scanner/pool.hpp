// The scanner's process-wide worker pool (oneTBB), started on first use.
//
// run_on_pool(count, work, stop, keep_going) calls work(begin, end) over
// ranges that cover [0, count) once, on the pool's workers (one per logical
// processor), and returns when all ranges are done. The calling thread does
// no range itself: it waits in slices of kPollInterval and calls keep_going
// between them, so a caller holding a lock of its own (the interpreter's)
// can still notice a signal. When keep_going returns false, `stop` is raised
// and ranges not yet started are skipped; work must poll `stop` and return
// early; run_on_pool then returns false once the running ranges have ended.
// An exception thrown by work is rethrown on the calling thread.
//
// fork(): oneTBB's workers do not survive a fork, and a child that enqueues
// work onto the inherited scheduler waits forever. Before a fork the pool
// therefore shuts its workers down (tbb::finalize) and starts them again on
// next use, in the parent and in the child. If a shutdown is refused (another
// thread is inside the pool at that moment), the child runs its scans on the
// calling thread alone: slower, never stuck.
//
// Thread safety: any number of threads may call run_on_pool at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace tarvex::scanner {

inline constexpr std::chrono::milliseconds kPollInterval{20};

[[nodiscard]] bool run_on_pool(std::size_t count,
                               const std::function<void(std::size_t, std::size_t)>& work,
                               std::atomic<bool>& stop, const std::function<bool()>& keep_going);

// Number of workers the pool runs (for the benchmark's report).
[[nodiscard]] std::size_t pool_concurrency() noexcept;

}  // namespace tarvex::scanner
