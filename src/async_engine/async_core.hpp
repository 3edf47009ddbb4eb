// The asynchronous audit: the audit gate run on a worker thread, its verdict
// handed to a delivery object on that thread.
//
// Types:
//   AsyncEngineCore   per engine; holds the engine's compiled pattern set
//                     (`regex_set`) and starts audits of borrowed payloads.
//   AuditDelivery     the caller's side of one audit: says whether the result
//                     is still wanted and receives it. The Python boundary
//                     implements it on top of an asyncio future.
//   PendingAudit      an audit that is ready to start.
//
// Order of calls, on the caller's thread:
//   PendingAudit audit = core.process_audit_async(payload);  // may throw
//   ... prepare the delivery, which keeps the payload's bytes alive ...
//   std::move(audit).start(std::move(delivery));            // never fails
// process_audit_async() does everything that can fail (building the worker
// pool on first use, allocation); start() only queues. So a caller can create
// its delivery's resources in between and know they are never dropped
// half-way.
//
// On a pool thread the job then: asks delivery->wanted() (an audit whose
// caller has given up is not matched at all); runs audit::run_audit_gates()
// over the payload; lets go of the payload and releases its references to
// the core and the pattern set; and calls delivery->deliver() exactly once,
// with the verdict (audit::verdict_of(); if the matching failed,
// audit::panic_verdict()) and the ownership of the delivery. A job never
// throws.
//
// Lifetimes: the payload is borrowed, never copied: its bytes must stay alive
// and unchanged from process_audit_async() until deliver() is called (also
// when the caller gives up: the job may be reading them already). The Python
// boundary lets the delivery hold a reference to the caller's immutable
// `bytes` object. A pending job holds a shared reference to the core (hence
// to the pattern set), so the engine that made the core may be destroyed
// while audits are pending; the last holder releases the core, possibly on a
// pool thread.
//
// Thread safety: an AsyncEngineCore is immutable; process_audit_async() may be
// called from any number of threads at once. An AsyncEngineCore must be owned
// by a std::shared_ptr (each job takes a further reference).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "audit/verdict.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::async_engine {

// The blocking audit job: audit::run_audit_gates() over `text`, as a verdict.
// A failure inside the matcher gives audit::panic_verdict().
[[nodiscard]] audit::Verdict run_blocking_audit(const PatternSet& patterns,
                                                std::string_view text) noexcept;

class AuditDelivery {
 public:
  AuditDelivery() = default;
  AuditDelivery(const AuditDelivery&) = delete;
  AuditDelivery& operator=(const AuditDelivery&) = delete;
  virtual ~AuditDelivery() = default;

  // False once the caller no longer wants the result: the job then skips the
  // matching. Called on a pool thread; must be cheap and lock-free.
  virtual bool wanted() const noexcept = 0;
  // Receives the outcome, once, on a pool thread, together with the ownership
  // of this delivery (`self`), so that it can hand itself on (for example to
  // a queue that another thread completes) and let the pool thread go back
  // to matching.
  virtual void deliver(const audit::Verdict& verdict,
                       std::unique_ptr<AuditDelivery> self) noexcept = 0;
};

class AuditJob;
class WorkerPool;

// An audit prepared by process_audit_async(), waiting for its delivery.
class PendingAudit {
 public:
  PendingAudit(WorkerPool& pool, std::unique_ptr<AuditJob> job) noexcept;
  PendingAudit(PendingAudit&&) noexcept;
  PendingAudit& operator=(PendingAudit&&) noexcept;
  ~PendingAudit();

  // Queues the job on the worker pool; `delivery` gets its outcome.
  void start(std::unique_ptr<AuditDelivery> delivery) && noexcept;

 private:
  WorkerPool* pool_;  // the pool found by process_audit_async()
  std::unique_ptr<AuditJob> job_;
};

struct AsyncEngineCore : std::enable_shared_from_this<AsyncEngineCore> {
  explicit AsyncEngineCore(std::shared_ptr<const PatternSet> set) noexcept
      : regex_set(std::move(set)) {}

  // Prepares the audit of `payload` (valid UTF-8; the caller checks), read in
  // place by the job: see "Lifetimes" above. Costs nothing proportional to
  // the payload. Builds the process's worker pool on first use; throws
  // InternalError if that is impossible, std::bad_alloc when memory runs out.
  [[nodiscard]] PendingAudit process_audit_async(std::string_view payload) const;

  const std::shared_ptr<const PatternSet> regex_set;  // the engine's `pattern_set`
};

}  // namespace tarvex::async_engine
