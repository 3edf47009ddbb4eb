// audit_payload_async: the audit gate for asyncio code.
//
// On the calling thread only the UTF-8 check and the future: the payload is
// not copied. The job reads the caller's `bytes` in place (immutable), and the
// delivery holds a reference to it until the bridge's deliverer is done with
// the verdict, on the loop's side and with the lock held; a cancelled audit's
// job may still be reading it, so the reference outlives the cancellation.
// The matching runs on the asynchronous worker pool, and the verdict comes
// back through the asyncio bridge.
#include <optional>

#include "async_engine/async_core.hpp"
#include "binding/tarvex_core_rs/async_bridge.hpp"
#include "binding/shared/audit_result.hpp"
#include "binding/shared/convert.hpp"
#include "binding/tarvex_core_rs/engine_object.hpp"

namespace tarvex::py {

namespace {

// One audit's way back: the job's delivery, then the bridge's completion.
class VerdictDelivery final : public async_engine::AuditDelivery, public bridge::Completion {
 public:
  explicit VerdictDelivery(std::string version) : version_(std::move(version)) {}

  bool wanted() const noexcept override { return !cancelled(); }

  void deliver(const audit::Verdict& verdict,
               std::unique_ptr<AuditDelivery> self) noexcept override {
    verdict_ = verdict;
    bridge::complete_later(std::unique_ptr<bridge::Completion>(
        static_cast<VerdictDelivery*>(self.release())));
  }

  PyRef build() override { return build_verdict(verdict_, version_, VerdictShape::asynchronous); }

 private:
  std::string version_;  // the engine's, copied: the engine may be gone by now
  audit::Verdict verdict_;
};

}  // namespace

PyObject* method_audit_payload_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr const char* kParams[] = {"payload_bytes"};
  return engine_method(
      "TarvexEngine.audit_payload_async()", kParams, self, args, nargs, kwnames,
      [](const EngineRecord& engine, PyObject** argv) -> PyRef {
        std::optional<std::string_view> payload = arg_bytes(argv[0], "payload_bytes");
        if (!payload || !check_payload_utf8(*payload)) return PyRef();
        // Everything that can fail comes before the future exists, so that a
        // created future is always handed to the job.
        auto delivery = std::make_unique<VerdictDelivery>(engine.version);
        async_engine::PendingAudit audit =
            engine.async_core->process_audit_async(*payload);
        std::optional<bridge::PendingFuture> pending = bridge::create_future();
        if (!pending) return PyRef();
        delivery->set_completer(std::move(pending->completer));  // cannot fail
        // The job reads these bytes; the delivery keeps them alive.
        delivery->hold(PyRef::borrow(argv[0]));
        std::move(audit).start(std::move(delivery));
        return std::move(pending->future);
      });
}

}  // namespace tarvex::py
