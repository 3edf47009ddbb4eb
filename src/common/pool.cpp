#include "common/pool.hpp"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace tarvex {

namespace {

// Process-wide pool state. Leaked on purpose: workers may still run while
// static destructors do at exit.
struct Pool {
  std::mutex mutex;
  // Present while the scheduler is attached; finalize() needs it to shut the
  // workers down before a fork.
  std::optional<tbb::task_scheduler_handle> handle;
  // The calling thread only waits, so every logical processor gets a worker
  // (oneTBB's default keeps one slot for the thread that starts the work).
  std::optional<tbb::global_control> parallelism;
  // Set before a fork whose finalize failed, for the child's handler.
  bool fork_with_live_workers = false;
  // This process was forked with the workers still running: its inherited
  // scheduler waits for threads it does not have, so it scans on the calling
  // thread from now on (and so do its own children).
  bool workers_lost = false;
  int concurrency = 1;
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

void before_fork() {
  Pool& p = pool();
  p.mutex.lock();  // held across fork(): no thread starts work meanwhile
  if (p.handle) {
    p.fork_with_live_workers = !tbb::finalize(*p.handle, std::nothrow);
    p.handle.reset();  // attached again on next use
  }
}

void after_fork_parent() {
  Pool& p = pool();
  p.fork_with_live_workers = false;  // the parent's workers are alive either way
  p.mutex.unlock();
}

void after_fork_child() {
  Pool& p = pool();
  if (p.fork_with_live_workers) p.workers_lost = true;
  p.fork_with_live_workers = false;
  p.mutex.unlock();
}

// Attaches the scheduler on first use and after every fork; false when this
// process must scan on the calling thread.
bool start_pool() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.workers_lost) return false;
  if (!p.handle) {
    p.concurrency = tbb::info::default_concurrency();
    if (!p.parallelism) {
      p.parallelism.emplace(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(p.concurrency) + 1);
    }
    p.handle.emplace(tbb::attach{});
  }
  return true;
}

// What the enqueued job and the waiting thread share; the job keeps its own
// reference, so it may finish after the caller has gone.
struct JobState {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::exception_ptr error;
  tbb::task_group_context context;
};

}  // namespace

bool run_job_on_pool(const std::function<void(tbb::task_group_context&)>& job,
                     std::atomic<bool>& stop, const std::function<bool()>& keep_going,
                     std::size_t max_threads) {
  if (keep_going && !keep_going()) stop.store(true);  // already asked to stop
  if (stop.load()) return false;
  if (!start_pool()) {
    // A child whose pool could not be restarted: the caller's thread does
    // all the work (oneTBB runs the job's tasks on it), without polling.
    tbb::task_group_context context;
    job(context);
    return !stop.load();
  }
  auto state = std::make_shared<JobState>();
  int concurrency = pool().concurrency;
  if (max_threads != 0 && max_threads < static_cast<std::size_t>(concurrency)) {
    concurrency = static_cast<int>(max_threads);
  }
  tbb::task_arena arena(concurrency, /*reserved_for_masters=*/0);
  arena.enqueue([state, &job] {
    try {
      job(state->context);
    } catch (...) {
      state->error = std::current_exception();
    }
    // Notify under the lock: the waiter cannot return before we let go.
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finished_cv.notify_one();
  });

  std::unique_lock lock(state->mutex);
  while (!state->finished_cv.wait_for(lock, kPollInterval, [&] { return state->finished; })) {
    if (stop.load() || !keep_going) continue;
    lock.unlock();
    const bool go_on = keep_going();
    lock.lock();
    if (!go_on) {
      stop.store(true);
      state->context.cancel_group_execution();
    }
  }
  if (state->error) std::rethrow_exception(state->error);
  return !stop.load();
}

bool run_on_pool(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                 std::atomic<bool>& stop, const std::function<bool()>& keep_going,
                 std::size_t max_threads) {
  if (count == 0) return true;
  return run_job_on_pool(
      [&](tbb::task_group_context& context) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& r) { work(r.begin(), r.end()); },
            context);
      },
      stop, keep_going, max_threads);
}

}  // namespace tarvex
