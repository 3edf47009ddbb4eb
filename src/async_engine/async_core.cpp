#include "async_engine/async_core.hpp"

#include <utility>

#include "async_engine/payload_buffer.hpp"
#include "async_engine/worker_pool.hpp"

namespace tarvex::async_engine {

AsyncAuditResult AsyncAuditResult::failed() noexcept {
  AsyncAuditResult result;
  result.is_compliant = false;
  result.violation_texts[0] = kEngineExecutionPanic;
  result.violation_count = 1;
  return result;
}

AsyncAuditResult run_blocking_audit(const PatternSet& patterns, std::string_view text) noexcept {
  try {
    const audit::GateOutcome outcome = audit::run_audit_gates(patterns, text);
    AsyncAuditResult result;
    for (std::size_t i = 0; i < outcome.fired_count; ++i) {
      result.violation_texts[i] = AUDIT_GATE_TABLE[outcome.fired[i]].message;
    }
    result.violation_count = outcome.fired_count;
    result.is_compliant = outcome.is_compliant();
    result.execution_microsec = outcome.execution_microsec;
    return result;
  } catch (...) {
    // A matcher failure is a broken invariant; the asynchronous audit reports
    // it as a verdict rather than an exception, and the caller's loop goes on.
    return AsyncAuditResult::failed();
  }
}

class AuditJob final : public PoolTask {
 public:
  AuditJob(std::shared_ptr<const AsyncEngineCore> core, PayloadBuffer payload) noexcept
      : core_(std::move(core)), payload_(std::move(payload)) {}

  void set_delivery(std::unique_ptr<AuditDelivery> delivery) noexcept {
    delivery_ = std::move(delivery);
  }

  void run(WorkerPool& pool) noexcept override {
    AsyncAuditResult result = AsyncAuditResult::failed();  // delivered to nobody if unwanted
    if (delivery_->wanted()) {
      WorkerPool::MatchingSection section(pool);
      result = run_blocking_audit(*core_->regex_set, payload_.view());
    }
    // The payload copy and the engine's state are not needed to deliver.
    payload_.reset();
    core_.reset();
    AuditDelivery& delivery = *delivery_;
    delivery.deliver(result, std::move(delivery_));
  }

 private:
  std::shared_ptr<const AsyncEngineCore> core_;
  PayloadBuffer payload_;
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
                      std::make_unique<AuditJob>(shared_from_this(), PayloadBuffer::copy_of(payload)));
}

}  // namespace tarvex::async_engine
