// The trail's blocks: one JSON line per decision, chained and signed.
//
// A block holds, in this order: "seq", "entry_id", "time", "verdict",
// "digest", "prev", "alg", "chain", "sig". Its chain hash is the lower-case
// hex SHA-256 of the canonical JSON of the first seven (keys sorted, no
// blank: {"alg":..,"digest":..,"entry_id":..,"prev":..,"seq":..,"time":..,
// "verdict":..}); "digest" is the hex HMAC-SHA256 of the payload under the
// trail's digest key (the payload itself is never stored); "sig" is the
// chain hash's signature (HMAC-SHA256 under the shared secret, or Ed25519),
// or null for a block a seal signs later. Strings are written as the
// journal writes them (common/json_string.hpp), which is what Python's
// json.dumps writes with ensure_ascii off, so lines written here and by the
// Python reader's own writer are byte for byte the same.
//
// The verdict arrives as two JSON texts made by the caller: canonical (keys
// sorted, recursively) for the chain hash, and compact (keys in their own
// order) for the line.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::ledger {

inline constexpr std::string_view kTrailHmac = "hmac-sha256";
inline constexpr std::string_view kTrailEd25519 = "ed25519";

struct TrailBlockInput {
  std::string_view entry_id;
  std::int64_t time_ns = 0;  // Unix time in nanoseconds; written to the microsecond
  std::string_view verdict_canonical;
  std::string_view verdict_compact;
  std::string_view payload;
};

struct TrailSigner {
  std::string_view algorithm;   // kTrailHmac or kTrailEd25519
  std::string_view secret;      // the HMAC secret, or the Ed25519 seed as 64 hex digits
  std::string_view digest_key;  // the key of the payload digest (raw bytes)
  bool sign_each = true;        // false: "sig" is null, a seal signs the blocks
};

struct TrailBlockWritten {
  std::string time;       // as written
  std::string chain;      // the chain hash
  std::string signature;  // empty when a seal signs the block
};

// "2026-12-15T13:23:58.123456+00:00" for a Unix time in nanoseconds.
[[nodiscard]] std::string trail_time_text(std::int64_t time_ns);

// Appends the lines of `inputs` to `out`, numbered from `last_seq` + 1 and
// chained from `last_chain`; returns what was written of each block, in
// order. Empty when the signer cannot sign (a malformed key): nothing is
// appended then.
[[nodiscard]] std::vector<TrailBlockWritten> append_trail_blocks(
    std::span<const TrailBlockInput> inputs, std::uint64_t last_seq, std::string_view last_chain,
    const TrailSigner& signer, std::string& out);

}  // namespace tarvex::ledger
