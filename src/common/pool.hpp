// The process-wide worker pool (oneTBB), started on first use: the scans, the
// rule checks and the batch audits share it.
//
// run_job_on_pool(job, stop, keep_going) runs job(context) on one of the
// pool's workers (one per logical processor); the job spreads its work over
// the pool with oneTBB algorithms or task groups bound to `context`, and
// returns when all of it is done. The calling thread does none of the work:
// it calls keep_going once before the job starts and then between slices of
// kPollInterval while it waits, so a caller holding a lock of its own (the
// interpreter's) can still notice a signal. When keep_going returns false, `stop` is raised and `context` is
// cancelled (tasks not yet started are skipped); running work must poll
// `stop` and return early. The call returns false when stopped. An exception
// thrown by the job is rethrown on the calling thread.
//
// run_on_pool(count, work, ...) is the common case: work(begin, end) over
// ranges that cover [0, count) once.
//
// fork(): oneTBB's workers do not survive a fork, and a child that enqueues
// work onto the inherited scheduler waits forever. Before a fork the pool
// therefore shuts its workers down (tbb::finalize) and starts them again on
// next use, in the parent and in the child. If a shutdown is refused (another
// thread is inside the pool at that moment), that child and its own children
// run their scans on the calling thread alone: slower, never stuck.
//
// max_threads, when not 0, caps the number of the pool's workers that take
// part in the job (a Dask worker sharing its machine, a small container).
//
// Thread safety: any number of threads may call run_on_pool at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include <tbb/task_group.h>

namespace tarvex {

inline constexpr std::chrono::milliseconds kPollInterval{20};

[[nodiscard]] bool run_job_on_pool(const std::function<void(tbb::task_group_context&)>& job,
                                   std::atomic<bool>& stop, const std::function<bool()>& keep_going,
                                   std::size_t max_threads = 0);

[[nodiscard]] bool run_on_pool(std::size_t count,
                               const std::function<void(std::size_t, std::size_t)>& work,
                               std::atomic<bool>& stop, const std::function<bool()>& keep_going,
                               std::size_t max_threads = 0);

}  // namespace tarvex
