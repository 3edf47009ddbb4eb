// Many Ed25519 checks under one public key, side by side on the worker pool:
// what a trail's receiver needs to verify an upload of blocks and seals.
//
// Each check is exactly verify_dac_block_ed25519(message, signature_hex,
// public_key_hex) (signatures.hpp); the results come back one per check, in
// the order given. The views must stay valid for the call. Any number of
// threads may call it at once; it blocks until every check is done.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvex::signatures {

struct Ed25519Check {
  std::string_view message;        // the signed text (a chain hash, a seal's message)
  std::string_view signature_hex;  // 128 hex digits
};

// 1 where the check verifies, 0 where it does not, one per check in order.
[[nodiscard]] std::vector<std::uint8_t> verify_ed25519_many(std::span<const Ed25519Check> checks,
                                                            std::string_view public_key_hex);

}  // namespace tarvex::signatures
