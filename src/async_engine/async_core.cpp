#include "async_engine/async_core.hpp"

#include <utility>

#include "async_engine/worker_pool.hpp"

namespace tarvex::async_engine {

audit::Verdict run_blocking_audit(const PatternSet& patterns, std::string_view text) noexcept {
  try {
    return audit::verdict_of(audit::run_audit_gates(patterns, text));
  } catch (...) {
    // A matcher failure is a broken invariant; the asynchronous audit reports
    // it as a verdict rather than an exception, and the caller's loop goes on.
    return audit::panic_verdict();
  }
}

class AuditJob final : public PoolTask {
 public:
  AuditJob(std::shared_ptr<const AsyncEngineCore> core, std::string_view payload) noexcept
      : core_(std::move(core)), payload_(payload) {}

  void set_delivery(std::unique_ptr<AuditDelivery> delivery) noexcept {
    delivery_ = std::move(delivery);
  }

  void run(WorkerPool& pool) noexcept override {
    audit::Verdict verdict = audit::panic_verdict();  // delivered to nobody if unwanted
    if (delivery_->wanted()) {
      WorkerPool::MatchingSection section(pool);
      verdict = run_blocking_audit(*core_->regex_set, payload_);
    }
    // The payload and the engine's state are not needed to deliver; the
    // delivery may let the payload go from here on.
    payload_ = {};
    core_.reset();
    AuditDelivery& delivery = *delivery_;
    delivery.deliver(verdict, std::move(delivery_));
  }

 private:
  std::shared_ptr<const AsyncEngineCore> core_;
  std::string_view payload_;  // borrowed: kept alive by the delivery
  std::unique_ptr<AuditDelivery> delivery_;
};

PendingAudit::PendingAudit(WorkerPool& pool, std::unique_ptr<AuditJob> job) noexcept
    : pool_(&pool), job_(std::move(job)) {}
PendingAudit::PendingAudit(PendingAudit&&) noexcept = default;
PendingAudit& PendingAudit::operator=(PendingAudit&&) noexcept = default;
PendingAudit::~PendingAudit() = default;

void PendingAudit::start(std::unique_ptr<AuditDelivery> delivery) && noexcept {
  job_->set_delivery(std::move(delivery));
  pool_->submit(std::move(job_));
}

PendingAudit AsyncEngineCore::process_audit_async(std::string_view payload) const {
  WorkerPool& pool = WorkerPool::instance();
  return PendingAudit(pool,
                      std::make_unique<AuditJob>(shared_from_this(), payload));
}

}  // namespace tarvex::async_engine
