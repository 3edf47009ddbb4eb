/*
 * Verifies a batch of Ed25519 signatures under one public key, writing 1 or 0 per check into a
 * result vector by index; small batches run on the calling thread, larger ones on the worker pool.
 */
#include "signatures/batch_verify.hpp"

#include <atomic>

#include "common/pool.hpp"
#include "signatures/signatures.hpp"

namespace tarvex::signatures {

namespace {

// Below this many checks the pool's hand-off costs more than it saves.
constexpr std::size_t kInlineChecks = 16;

}  // namespace

std::vector<std::uint8_t> verify_ed25519_many(std::span<const Ed25519Check> checks,
                                              std::string_view public_key_hex) {
  std::vector<std::uint8_t> out(checks.size(), 0);
  const auto work = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = verify_dac_block_ed25519(checks[i].message, checks[i].signature_hex, public_key_hex)
                   ? 1
                   : 0;
    }
  };
  // A batch of exactly 16 checks still runs inline; 17 goes to the pool.
  if (checks.size() <= kInlineChecks) {
    work(0, checks.size());
    return out;
  }
  std::atomic<bool> stop{false};
  static_cast<void>(run_on_pool(checks.size(), work, stop, {}));
  return out;
}

}  // namespace tarvex::signatures
