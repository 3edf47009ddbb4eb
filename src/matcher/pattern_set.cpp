/*
 * Builds and runs the compiled pattern set. create() assembles four block-mode Vectorscan
 * databases, taken from the best embedded tier when all four load and compiled otherwise, together
 * with one prototype scratch space sized for all four. Each scan takes a scratch space from a
 * mutex-guarded pool, cloning the prototype when the pool is empty, and returns it afterwards, so
 * the pool holds as many spaces as there were concurrent scans. Block scans run through the
 * routines scan_runtime() chose. Texts beyond the block limit go to a streaming database that is
 * compiled once, on first need. Every scan status passes through check_scan.
 */
#include "matcher/pattern_set.hpp"

#include <algorithm>
#include <array>

#include "common/internal_error.hpp"
#include "common/unicode.hpp"

namespace tarvex {

namespace {

// Vectorscan refuses a null data pointer even for an empty text, and an empty
// string_view may carry one.
const char* data_of(std::string_view text) noexcept { return text.data() ? text.data() : ""; }

// Sets bit `id` of the mask behind `context`; for example, id 3 ORs in 0x08. Returning 0 lets the
// scan go on, so every matching pattern gets its bit.
int on_any_match(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                 void* context) {
  *static_cast<PatternMask*>(context) |= static_cast<PatternMask>(1u << id);
  return 0;
}

void check_scan(hs_error_t status, const char* what) {
  // HS_SCAN_TERMINATED means a callback asked to stop: not an error.
  if (status != HS_SUCCESS && status != HS_SCAN_TERMINATED) {
    // Any other status goes to fail(), which reports the call's name and the numeric Vectorscan
    // code.
    fail(std::string(what) + " failed with Vectorscan error " + std::to_string(status));
  }
}

}  // namespace

PatternSet::PatternSet(HsDatabase audit, HsDatabase gate_ends, HsDatabase all_matches,
                       HsDatabase all_matches_ascii, HsScratch prototype)
    : audit_(std::move(audit)),
      gate_ends_(std::move(gate_ends)),
      all_matches_(std::move(all_matches)),
      all_matches_ascii_(std::move(all_matches_ascii)),
      prototype_(std::move(prototype)) {}

PatternSet::Created PatternSet::create(bool use_embedded) {
  // The best embedded tier that every database loads from, else compiled.
  std::string origin = "compiled";
  // Loads the databases in the constructor's argument order, and the structured binding after the
  // loading relies on that order.
  auto load_all = [&](auto&& load) -> std::array<HsDatabase, 4> {
    return {load(PatternDbKind::audit), load(PatternDbKind::gate_ends),
            load(PatternDbKind::all_matches), load(PatternDbKind::all_matches_ascii)};
  };
  auto complete = [](const std::array<HsDatabase, 4>& dbs) {
    return dbs[0] && dbs[1] && dbs[2] && dbs[3];
  };
  std::array<HsDatabase, 4> dbs;
  if (use_embedded) {
    for (const CpuTier tier : kCpuTiers) {
      // Tiers are ordered best first. With best_tier avx2, the loop skips avx512vbmi and avx512,
      // then tries avx2 and after it generic.
      if (tier < scan_runtime().best_tier) continue;  // beyond what the scan routines run
      dbs = load_all([&](PatternDbKind kind) {
        return deserialize_pattern_db(embedded_pattern_db(kind, tier));
      });
      // A tier counts only when all four databases load. Otherwise `dbs` is overwritten by the
      // next tier or by compilation.
      if (complete(dbs)) {
        origin = "embedded (" + std::string(cpu_tier_name(tier)) + ")";
        break;
      }
    }
  }
  if (!complete(dbs)) {
    std::string error;
    // All four databases are compiled even after one fails, and `error` keeps only the first
    // compiler message, which is the one returned.
    dbs = load_all([&](PatternDbKind kind) -> HsDatabase {
      Result<HsDatabase> compiled = compile_pattern_db(kind);
      if (!compiled) {
        if (error.empty()) error = std::move(compiled).error();
        return HsDatabase();
      }
      return std::move(*compiled);
    });
    if (!complete(dbs)) return Failure(std::move(error));
  }
  auto& [audit, gate_ends, all_matches, all_matches_ascii] = dbs;

  // hs_alloc_scratch grows the one space in place for each database.
  hs_scratch_t* raw_scratch = nullptr;
  // The && chain stops at the first failure. Whatever was allocated by then sits in raw_scratch,
  // and `scratch` takes it over before the throw, so it is freed.
  const bool allocated = hs_alloc_scratch(audit.get(), &raw_scratch) == HS_SUCCESS &&
                         hs_alloc_scratch(gate_ends.get(), &raw_scratch) == HS_SUCCESS &&
                         hs_alloc_scratch(all_matches.get(), &raw_scratch) == HS_SUCCESS &&
                         hs_alloc_scratch(all_matches_ascii.get(), &raw_scratch) == HS_SUCCESS;
  HsScratch scratch(raw_scratch);
  if (!allocated) throw std::bad_alloc();
  // The constructor is private, so this uses plain new instead of make_unique. The unique_ptr owns
  // the set until it is converted into the shared_ptr below.
  std::unique_ptr<PatternSet> set(new PatternSet(std::move(audit), std::move(gate_ends),
                                                 std::move(all_matches),
                                                 std::move(all_matches_ascii),
                                                 std::move(scratch)));
  set->origin_ = std::move(origin);
  return std::shared_ptr<const PatternSet>(std::move(set));
}

PatternSet::Created PatternSet::shared() {
  // Built once and never destroyed: worker threads may still hold the set
  // while static destructors run at exit.
  static const Created* const instance = new Created(create(true));
  // Every call returns a copy of the same Result, holding either the same set or the same failure
  // message.
  return *instance;
}

HsScratch PatternSet::acquire_scratch() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      // Takes the space returned most recently, so the pool works last-in, first-out.
      HsScratch s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  // The pool lock was released above, so cloning, an allocation, does not hold up other threads
  // that are leasing or returning spaces.
  hs_scratch_t* clone = nullptr;
  if (hs_clone_scratch(prototype_.get(), &clone) != HS_SUCCESS) throw std::bad_alloc();
  return HsScratch(clone);
}

void PatternSet::release_scratch(HsScratch scratch) const noexcept {
  try {
    std::lock_guard lock(pool_mutex_);
    pool_.push_back(std::move(scratch));
  } catch (...) {
    // The pool could not grow: push_back left `scratch` owning the space,
    // which is freed on return.
  }
}

// A one-query Session leases a scratch space for this call only.
PatternMask PatternSet::match(std::string_view text) const { return Session(*this).match(text); }

PatternMask PatternSet::Session::match(std::string_view text) const {
  // For example, a 5 GiB text streams in five 1 GiB pieces. Any text up to kMaxBlockLength fits
  // the unsigned length cast below.
  if (text.size() > kMaxBlockLength) return set_.match_streaming(text, kStreamingPiece);
  PatternMask mask = 0;
  check_scan(scan_runtime().scan(set_.audit_.get(), data_of(text), static_cast<unsigned>(text.size()), 0,
                                 lease_.get(), on_any_match, &mask),
             "hs_scan");
  return mask;
}

void PatternSet::Session::for_each_gate_end(std::string_view text, GateEndFn on_end,
                                            void* context) const {
  if (text.size() > kMaxBlockLength) fail("text too long for one block-mode scan");
  // Vectorscan passes only one void* to the callback, so the callback and its context travel
  // together in `forward`. The captureless lambda converts to the plain function pointer that
  // Vectorscan takes.
  struct Forward {
    GateEndFn fn;
    void* context;
  } forward{on_end, context};
  auto trampoline = [](unsigned int, unsigned long long, unsigned long long to, unsigned int,
                       void* ctx) -> int {
    auto* f = static_cast<Forward*>(ctx);
    // `to` is the offset just past the match's last byte.
    f->fn(f->context, static_cast<std::size_t>(to));
    // Always returns 0, so every gate end in the text is reported.
    return 0;
  };
  check_scan(scan_runtime().scan(set_.gate_ends_.get(), data_of(text), static_cast<unsigned>(text.size()), 0,
                                 lease_.get(), trampoline, &forward),
             "hs_scan");
}

void PatternSet::for_each_match_end(std::string_view text, MatchEndFn on_end, void* context) const {
  if (text.size() > kMaxBlockLength) fail("text too long for one block-mode scan");
  struct Forward {
    MatchEndFn fn;
    void* context;
  } forward{on_end, context};
  auto trampoline = [](unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                       void* ctx) -> int {
    auto* f = static_cast<Forward*>(ctx);
    // When on_end returns false, this returns 1 and the scan halts. Vectorscan then reports
    // HS_SCAN_TERMINATED, which check_scan accepts.
    return f->fn(f->context, id, static_cast<std::size_t>(to)) ? 0 : 1;
  };
  // Source text is mostly ASCII, and the byte-mode twin scans it faster.
  const hs_database_t* db = is_ascii(text) ? all_matches_ascii_.get() : all_matches_.get();
  // This is not a Session, so the call leases its own scratch space, which goes back to the pool
  // when `scratch` leaves scope.
  ScratchLease scratch(*this);
  check_scan(scan_runtime().scan(db, data_of(text), static_cast<unsigned>(text.size()), 0,
                                 scratch.get(), trampoline, &forward),
             "hs_scan");
}

const hs_database_t* PatternSet::streaming_db() const {
  // An exception thrown out of call_once leaves the flag unset, so a later call tries the
  // compilation again.
  std::call_once(streaming_once_, [this] {
    Result<HsDatabase> compiled = compile_pattern_db(PatternDbKind::audit_streaming);
    if (!compiled) fail("cannot compile the streaming pattern database: " + compiled.error());
    streaming_ = std::move(*compiled);
  });
  return streaming_.get();
}

PatternMask PatternSet::match_streaming(std::string_view text, std::size_t piece) const {
  const hs_database_t* db = streaming_db();
  // Clamping keeps the loop advancing when piece is 0, and keeps each piece within the unsigned
  // length. For example, a 10-byte text with piece 4 is fed as 4, 4 and 2 bytes.
  piece = std::clamp<std::size_t>(piece, 1, kMaxBlockLength);
  // Rare path (multi-gigabyte texts, tests): a scratch space of its own rather
  // than growing every pooled one for the streaming database.
  hs_scratch_t* raw_scratch = nullptr;
  if (hs_alloc_scratch(db, &raw_scratch) != HS_SUCCESS) throw std::bad_alloc();
  HsScratch scratch(raw_scratch);
  hs_stream_t* raw_stream = nullptr;
  if (scan_runtime().open_stream(db, 0, &raw_stream) != HS_SUCCESS) throw std::bad_alloc();
  HsStream stream(raw_stream);  // closed unreported if a scan fails
  // One mask collects the bits from every piece and from the close, so a pattern that matches in
  // any piece is reported.
  PatternMask mask = 0;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    check_scan(scan_runtime().scan_stream(stream.get(), text.data() + at, static_cast<unsigned>(n), 0,
                                          scratch.get(), on_any_match, &mask),
               "hs_scan_stream");
  }
  // Closing the stream reports matches that end at the end of the text.
  check_scan(scan_runtime().close_stream(stream.release(), scratch.get(), on_any_match, &mask),
             "hs_close_stream");
  return mask;
}

}  // namespace tarvex
