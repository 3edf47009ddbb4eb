#include "async_engine/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/internal_error.hpp"

namespace tarvex::async_engine {

namespace {

// Never destroyed: a pool thread may use the pool while the process exits.
std::mutex& instance_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::atomic<WorkerPool*> g_pool{nullptr};
WorkerPool* g_retired = nullptr;       // pools left behind by fork(), guarded by instance_mutex()
bool g_fork_handlers = false;          // guarded by instance_mutex()
WorkerPool* g_forking_pool = nullptr;  // the pool held still across fork()

void name_this_thread() noexcept {
#if defined(__APPLE__)
  pthread_setname_np("tarvex-async");
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), "tarvex-async");
#endif
}

// Pool threads leave asynchronous signals (SIGINT, SIGTERM, SIGCHLD...) to the
// application's threads, where Python expects to see them. Faults stay
// unblocked so that crash handlers still run on the thread that faulted.
class BlockAsyncSignals {
 public:
  BlockAsyncSignals() noexcept {
    sigset_t block;
    sigfillset(&block);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
      sigdelset(&block, fault);
    }
    restore_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }
  ~BlockAsyncSignals() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BlockAsyncSignals(const BlockAsyncSignals&) = delete;
  BlockAsyncSignals& operator=(const BlockAsyncSignals&) = delete;

 private:
  sigset_t previous_;
  bool restore_ = false;
};

}  // namespace

WorkerPool& WorkerPool::instance() {
  if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(instance_mutex());
  if (WorkerPool* pool = g_pool.load(std::memory_order_relaxed)) return *pool;
  if (!g_fork_handlers) {
    if (int error = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child)) {
      fail("cannot build the asynchronous worker pool: pthread_atfork failed: " +
           std::system_category().message(error));
    }
    g_fork_handlers = true;
  }
  auto* pool = new WorkerPool;
  const unsigned processors = std::thread::hardware_concurrency();
  try {
    pool->start_threads(processors == 0 ? 1 : processors);
  } catch (...) {
    delete pool;  // no thread started, so nothing refers to it
    throw;
  }
  g_pool.store(pool, std::memory_order_release);
  return *pool;
}

void WorkerPool::start_threads(std::size_t wanted) {
  BlockAsyncSignals blocked;  // new threads inherit the mask
  std::string error;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      error = e.what();
      break;  // run with the threads we have
    }
  }
  if (threads_ == 0) fail("cannot build the asynchronous worker pool: " + error);
}

void WorkerPool::submit(std::unique_ptr<PoolTask> task) noexcept {
  PoolTask* raw = task.release();
  {
    std::lock_guard lock(mutex_);
    if (tail_ != nullptr) {
      tail_->next_ = raw;
    } else {
      head_ = raw;
    }
    tail_ = raw;
  }
  work_ready_.notify_one();
}

void WorkerPool::work() noexcept {
  name_this_thread();
  for (;;) {
    std::unique_ptr<PoolTask> task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return head_ != nullptr; });
      task.reset(head_);
      head_ = head_->next_;
      if (head_ == nullptr) tail_ = nullptr;
    }
    task->run(*this);
  }
}

WorkerPool::MatchingSection::MatchingSection(WorkerPool& pool) : pool_(pool) {
  std::unique_lock lock(pool_.mutex_);
  pool_.matching_.wait(lock, [this] { return !pool_.fork_pending_; });
  ++pool_.sections_;
}

WorkerPool::MatchingSection::~MatchingSection() {
  bool last = false;
  {
    std::lock_guard lock(pool_.mutex_);
    last = --pool_.sections_ == 0 && pool_.fork_pending_;
  }
  if (last) pool_.matching_.notify_all();
}

// fork() runs these on the forking thread. The instance mutex and the pool's
// mutex are held across the fork, so the child gets both in a known state.
void WorkerPool::before_fork() noexcept {
  instance_mutex().lock();
  WorkerPool* pool = g_pool.load(std::memory_order_relaxed);
  g_forking_pool = pool;
  if (pool == nullptr) return;
  std::unique_lock lock(pool->mutex_);
  pool->fork_pending_ = true;
  pool->matching_.wait(lock, [pool] { return pool->sections_ == 0; });
  lock.release();  // unlocked by the after_fork handlers
}

void WorkerPool::after_fork_in_parent() noexcept {
  if (WorkerPool* pool = std::exchange(g_forking_pool, nullptr)) {
    pool->fork_pending_ = false;
    pool->mutex_.unlock();
    pool->matching_.notify_all();
  }
  instance_mutex().unlock();
}

void WorkerPool::after_fork_in_child() noexcept {
  // The pool's threads did not come along. Its memory (and whatever its queue
  // still holds) is kept reachable but never used again; the next instance()
  // builds a new pool.
  if (WorkerPool* pool = std::exchange(g_forking_pool, nullptr)) {
    pool->retired_next_ = g_retired;
    g_retired = pool;
    g_pool.store(nullptr, std::memory_order_relaxed);
  }
  instance_mutex().unlock();
}

}  // namespace tarvex::async_engine
