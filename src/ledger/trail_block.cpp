/*
 * Builds the trail's JSON lines, one block per input, into a caller's buffer. For each input,
 * append_trail_blocks formats the time, digests the payload and builds a sorted-key covered text.
 * It hashes that text into the block's chain and may sign the chain, then writes the line in its
 * own field order. Each chain becomes the next block's prev, so the blocks of one call link in
 * order. A signing failure removes every line of the call.
 */
#include "ledger/trail_block.hpp"

#include <time.h>

#include <cstdio>
#include <optional>

#include "common/hex.hpp"
#include "common/json_string.hpp"
#include "signatures/signatures.hpp"

namespace tarvex::ledger {

std::string trail_time_text(std::int64_t time_ns) {
  std::int64_t seconds = time_ns / 1'000'000'000;
  std::int64_t rest = time_ns % 1'000'000'000;
  // Floors toward minus infinity so the fraction stays in 0..999999999: -1 ns gives seconds -1 and
  // rest 999999999, written as 23:59:59.999999 on the day before the epoch.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&whole, &parts);
  char text[64];
  // The fraction is cut, not rounded, to microseconds: rest 123456789 is written as 123456.
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00",
                              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                              parts.tm_hour, parts.tm_min, parts.tm_sec,
                              static_cast<int>(rest / 1000));
  // A negative snprintf result gives an empty string.
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

void append_field(std::string& out, std::string_view name, std::string_view text) {
  out += '"';
  out += name;
  out += "\":";
  append_json_string(out, text);
}

// Any algorithm other than kTrailEd25519 is signed with HMAC.
std::optional<std::string> sign(const TrailSigner& signer, std::string_view chain) {
  if (signer.algorithm == kTrailEd25519) {
    return signatures::sign_dac_block_ed25519(chain, signer.secret);
  }
  return signatures::sign_dac_chain_hash(chain, signer.secret);
}

}  // namespace

std::vector<TrailBlockWritten> append_trail_blocks(std::span<const TrailBlockInput> inputs,
                                                   std::uint64_t last_seq,
                                                   std::string_view last_chain,
                                                   const TrailSigner& signer, std::string& out) {
  std::vector<TrailBlockWritten> written;
  written.reserve(inputs.size());
  // Marks where this call's lines begin, so a signing failure drops all of them, including blocks
  // already written.
  const std::size_t start = out.size();
  std::string prev(last_chain);
  std::string covered;
  for (const TrailBlockInput& input : inputs) {
    const std::uint64_t seq = ++last_seq;
    const std::string seq_text = std::to_string(seq);
    TrailBlockWritten block;
    block.time = trail_time_text(input.time_ns);
    const std::string digest =
        hex_encode(signatures::hmac_sha256(signer.digest_key, input.payload));

    // Keys follow sorted order here, unlike the line below; one buffer is reused for every block.
    covered.clear();
    covered += '{';
    append_field(covered, "alg", signer.algorithm);
    covered += ',';
    append_field(covered, "digest", digest);
    covered += ',';
    append_field(covered, "entry_id", input.entry_id);
    covered += ',';
    append_field(covered, "prev", prev);
    covered += ",\"seq\":";
    covered += seq_text;
    covered += ',';
    append_field(covered, "time", block.time);
    covered += ",\"verdict\":";
    covered += input.verdict_canonical;
    covered += '}';
    block.chain = hex_encode(signatures::sha256_of(covered));
    if (signer.sign_each) {
      std::optional<std::string> signature = sign(signer, block.chain);
      if (!signature) {
        out.resize(start);
        return {};
      }
      block.signature = std::move(*signature);
    }

    out += "{\"seq\":";
    out += seq_text;
    out += ',';
    append_field(out, "entry_id", input.entry_id);
    out += ',';
    append_field(out, "time", block.time);
    out += ",\"verdict\":";
    out += input.verdict_compact;
    out += ',';
    append_field(out, "digest", digest);
    out += ',';
    append_field(out, "prev", prev);
    out += ',';
    append_field(out, "alg", signer.algorithm);
    out += ',';
    append_field(out, "chain", block.chain);
    if (signer.sign_each) {
      out += ',';
      append_field(out, "sig", block.signature);
      out += "}\n";
    } else {
      out += ",\"sig\":null}\n";
    }
    // Each block's chain is the next block's prev; the first block takes last_chain.
    prev = block.chain;
    written.push_back(std::move(block));
  }
  return written;
}

}  // namespace tarvex::ledger
