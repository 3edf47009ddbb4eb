// WorkerPool: the process-wide threads that run asynchronous audit jobs.
//
// One pool per process, of fixed size (the number of logical processors, at
// least one), built by the first instance() call. The pool and its threads
// are deliberately leaked: no static destructor joins or destroys them, so a
// job still running while the process exits never meets a torn-down pool.
//
// It is separate from the scanner's oneTBB pool on purpose: a job's thread
// may wait for the Python interpreter lock after its matching, and must never
// be a thread that a scan, running with that lock held, is waiting for.
//
// Protocol: instance(), then submit() any number of tasks from any thread.
// Tasks start in submission order; each runs on one pool thread from start to
// end. A task brackets its pattern matching with a MatchingSection.
//
// Failures: instance() throws InternalError when not a single thread can be
// started (it retries on the next call); submit() cannot fail.
//
// Fork: fork() waits until no task is inside a MatchingSection (and holds new
// ones back until it returns), so that no lock inside the pattern matcher is
// copied into the child while held. In the child the pool is gone: tasks
// queued in the parent never run there, and the next instance() builds a new
// pool with threads of the child's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tarvex::async_engine {

class WorkerPool;

// A unit of work for the pool, owned by it from submit() to the end of run().
class PoolTask {
 public:
  PoolTask() = default;
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  virtual ~PoolTask() = default;

  // Runs on a pool thread. Must not throw: there is nobody to catch it.
  virtual void run(WorkerPool& pool) noexcept = 0;

 private:
  friend class WorkerPool;
  PoolTask* next_ = nullptr;  // the pool's queue is an intrusive list: submit never allocates
};

class WorkerPool {
 public:
  // The process's pool, built on first use (in a forked child: built anew).
  static WorkerPool& instance();

  // Queues `task`; a free pool thread picks it up.
  void submit(std::unique_ptr<PoolTask> task) noexcept;

  // Number of threads (fixed once built).
  std::size_t thread_count() const noexcept { return threads_; }

  // Brackets the use of the pattern matcher inside a task; see "Fork" above.
  class MatchingSection {
   public:
    explicit MatchingSection(WorkerPool& pool);
    ~MatchingSection();
    MatchingSection(const MatchingSection&) = delete;
    MatchingSection& operator=(const MatchingSection&) = delete;

   private:
    WorkerPool& pool_;
  };

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  WorkerPool() = default;
  ~WorkerPool() = default;  // only ever destroyed when no thread could start

  void start_threads(std::size_t wanted);
  void work() noexcept;

  // fork() support, called by the pthread_atfork handlers.
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_ready_;
  std::condition_variable matching_;  // a section ended, or a fork is over
  PoolTask* head_ = nullptr;          // oldest queued task
  PoolTask* tail_ = nullptr;
  std::size_t threads_ = 0;
  std::size_t sections_ = 0;            // tasks inside a MatchingSection
  bool fork_pending_ = false;           // a fork waits for sections_ to drop to 0
  WorkerPool* retired_next_ = nullptr;  // pools abandoned by fork, kept reachable
};

}  // namespace tarvex::async_engine
