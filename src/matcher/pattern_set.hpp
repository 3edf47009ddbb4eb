// PatternSet: the eight built-in patterns compiled as one set.
//
// Protocol: PatternSet::shared() once (it loads or compiles the databases on
// the first call in the process and hands out the same set afterwards), then
// any number of match() or for_each_match_end() calls from any threads.
//
// - match(text) answers the set's one question, "which patterns match anywhere
//   in this text?", with one pass over the text for all patterns together.
// - for_each_match_end(text, ...) reports the end offset of every match of
//   every pattern that holds no "\n", for callers that need to know which
//   lines match (the detailed scanner): pattern i matches a line of the text
//   on its own exactly when such a match of i ends inside that line. Ends
//   come in increasing offset order.
//
// Thread safety: a PatternSet is immutable; every call is const and safe from
// many threads at once. Each call leases a scratch space from the set's pool
// for its duration, so concurrent matchers never share one.
//
// Texts of any length are accepted: beyond Vectorscan's 4 GiB block limit,
// match() streams the text through a streaming twin of the database, compiled
// on first need. Matching failures inside Vectorscan are broken invariants and
// throw InternalError.
#pragma once

#include <hs/hs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "matcher/builtin_patterns.hpp"
#include "matcher/pattern_db.hpp"

namespace tarvex {

// Bit i is set when pattern i matched.
using PatternMask = std::uint8_t;
static_assert(kPatternCount <= 8 * sizeof(PatternMask));

constexpr bool mask_has(PatternMask mask, std::size_t index) noexcept {
  return (mask >> index) & 1u;
}

class PatternSet {
 public:
  // The set, or the compiler's message.
  using Created = Result<std::shared_ptr<const PatternSet>>;

  // The process-wide set. The first call loads the embedded databases (or
  // compiles them); a failure is remembered and reported to every caller.
  static Created shared();

  // Builds a fresh set; `use_embedded` false forces compilation. Tests and
  // benchmarks use it; the engine uses shared().
  static Created create(bool use_embedded = true);

  // Where the databases came from: "embedded (TIER)" or "compiled".
  [[nodiscard]] std::string_view origin() const noexcept { return origin_; }

  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;
  ~PatternSet() = default;

  // The patterns that match anywhere in `text` (any length, empty included).
  [[nodiscard]] PatternMask match(std::string_view text) const;

  // Calls on_end(context, pattern_index, end_offset) for the end of every
  // match holding no "\n", in increasing end order (ties in any order);
  // on_end returns false to stop.
  // `text` must be shorter than 4 GiB (kMaxBlockLength).
  using MatchEndFn = bool (*)(void* context, unsigned pattern_index, std::size_t end_offset);
  void for_each_match_end(std::string_view text, MatchEndFn on_end, void* context) const;

  // Same as for_each_match_end with any callable `bool(unsigned, std::size_t)`.
  template <typename F>
  void for_each_match_end(std::string_view text, F&& on_end) const {
    for_each_match_end(
        text,
        [](void* ctx, unsigned index, std::size_t end) {
          return (*static_cast<std::remove_reference_t<F>*>(ctx))(index, end);
        },
        static_cast<void*>(&on_end));
  }

  // match() for texts of any length through the streaming database, fed in
  // pieces of at most `piece` bytes. match() uses it past kMaxBlockLength; it
  // is public so that tests can drive it with small pieces.
  [[nodiscard]] PatternMask match_streaming(std::string_view text, std::size_t piece) const;

  // Longest text a single block-mode call accepts.
  static constexpr std::size_t kMaxBlockLength = 0xFFFFFFFFu;

  // Texts longer than this stream through match_streaming() in pieces of
  // this size.
  static constexpr std::size_t kStreamingPiece = std::size_t{1} << 30;

 private:
  // One scratch space from the pool, returned when the lease ends.
  class ScratchLease {
   public:
    explicit ScratchLease(const PatternSet& set) : set_(set), scratch_(set.acquire_scratch()) {}
    ~ScratchLease() { set_.release_scratch(std::move(scratch_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    hs_scratch_t* get() const noexcept { return scratch_.get(); }

   private:
    const PatternSet& set_;
    HsScratch scratch_;
  };

 public:
  // match() with one scratch space leased for the session's whole life:
  // for one thread that queries many short texts in a row (the detailed
  // scanner's candidate lines), where a lease per call would make the
  // workers contend for the pool's lock. match() itself is a one-query
  // session. Use from one thread at a time.
  class Session {
   public:
    explicit Session(const PatternSet& set) : set_(set), lease_(set) {}
    [[nodiscard]] PatternMask match(std::string_view text) const;

    // Calls on_end(context, end_offset) for the end of every match of every
    // audit gate (patterns 0 to kGateCount - 1) in `text`, in increasing end
    // order (a gate matches a stretch of the text exactly when one of its
    // matches ends inside it and starts there too; the caller confirms with
    // match()). `text` must be valid UTF-8 shorter than 4 GiB.
    using GateEndFn = void (*)(void* context, std::size_t end_offset);
    void for_each_gate_end(std::string_view text, GateEndFn on_end, void* context) const;

   private:
    const PatternSet& set_;
    ScratchLease lease_;
  };

 private:
  PatternSet(HsDatabase audit, HsDatabase gate_ends, HsDatabase all_matches,
             HsDatabase all_matches_ascii, HsScratch prototype);
  HsScratch acquire_scratch() const;
  void release_scratch(HsScratch scratch) const noexcept;
  const hs_database_t* streaming_db() const;

  std::string origin_;
  HsDatabase audit_;
  HsDatabase gate_ends_;  // every match end of the audit gates
  HsDatabase all_matches_;
  HsDatabase all_matches_ascii_;  // the same for all-ASCII texts, in byte mode
  HsScratch prototype_;           // sized for every block database; cloned per lease

  // Free scratch spaces. A lease pops one (or clones the prototype) and pushes
  // it back when done, so the pool grows to the peak number of concurrent
  // matchers and no further.
  mutable std::mutex pool_mutex_;
  mutable std::vector<HsScratch> pool_;

  mutable std::once_flag streaming_once_;
  mutable HsDatabase streaming_;
};

}  // namespace tarvex
