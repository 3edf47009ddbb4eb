#include "matcher/pattern_set.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "common/unicode.hpp"

namespace tarvex {

namespace {

// Vectorscan refuses a null data pointer even for an empty text, and an empty
// string_view may carry one.
const char* data_of(std::string_view text) noexcept { return text.data() ? text.data() : ""; }

int on_any_match(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                 void* context) {
  *static_cast<PatternMask*>(context) |= static_cast<PatternMask>(1u << id);
  return 0;
}

void check_scan(hs_error_t status, const char* what) {
  // HS_SCAN_TERMINATED means a callback asked to stop: not an error.
  if (status != HS_SUCCESS && status != HS_SCAN_TERMINATED) {
    fail(std::string(what) + " failed with Vectorscan error " + std::to_string(status));
  }
}

}  // namespace

PatternSet::PatternSet(HsDatabase audit, HsDatabase all_matches, HsDatabase all_matches_ascii,
                       HsScratch prototype)
    : audit_(std::move(audit)),
      all_matches_(std::move(all_matches)),
      all_matches_ascii_(std::move(all_matches_ascii)),
      prototype_(std::move(prototype)) {}

PatternSet::~PatternSet() {
  for (hs_scratch_t* s : pool_) hs_free_scratch(s);
}

PatternSet::Created PatternSet::create(bool use_embedded) {
  auto load = [&](PatternDbKind kind) -> Result<HsDatabase> {
    if (use_embedded) {
      if (HsDatabase db = deserialize_pattern_db(embedded_pattern_db(kind))) return db;
    }
    return compile_pattern_db(kind);
  };
  Result<HsDatabase> audit = load(PatternDbKind::audit);
  if (!audit) return Failure(std::move(audit).error());
  Result<HsDatabase> all_matches = load(PatternDbKind::all_matches);
  if (!all_matches) return Failure(std::move(all_matches).error());
  Result<HsDatabase> all_matches_ascii = load(PatternDbKind::all_matches_ascii);
  if (!all_matches_ascii) return Failure(std::move(all_matches_ascii).error());

  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(audit->get(), &scratch) != HS_SUCCESS ||
      hs_alloc_scratch(all_matches->get(), &scratch) != HS_SUCCESS ||
      hs_alloc_scratch(all_matches_ascii->get(), &scratch) != HS_SUCCESS) {
    hs_free_scratch(scratch);
    throw std::bad_alloc();
  }
  return std::shared_ptr<const PatternSet>(new PatternSet(
      std::move(*audit), std::move(*all_matches), std::move(*all_matches_ascii),
      HsScratch(scratch)));
}

PatternSet::Created PatternSet::shared() {
  // Built once and never destroyed: worker threads may still hold the set
  // while static destructors run at exit.
  static const Created* const instance = new Created(create(true));
  return *instance;
}

hs_scratch_t* PatternSet::acquire_scratch() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      hs_scratch_t* s = pool_.back();
      pool_.pop_back();
      return s;
    }
  }
  hs_scratch_t* clone = nullptr;
  if (hs_clone_scratch(prototype_.get(), &clone) != HS_SUCCESS) throw std::bad_alloc();
  return clone;
}

void PatternSet::release_scratch(hs_scratch_t* scratch) const noexcept {
  try {
    std::lock_guard lock(pool_mutex_);
    pool_.push_back(scratch);
  } catch (...) {
    hs_free_scratch(scratch);  // the pool could not grow: drop the space
  }
}

PatternMask PatternSet::match(std::string_view text) const { return Session(*this).match(text); }

PatternMask PatternSet::Session::match(std::string_view text) const {
  if (text.size() > kMaxBlockLength) return set_.match_streaming(text, kStreamingPiece);
  PatternMask mask = 0;
  check_scan(hs_scan(set_.audit_.get(), data_of(text), static_cast<unsigned>(text.size()), 0,
                     lease_.get(), on_any_match, &mask),
             "hs_scan");
  return mask;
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
    return f->fn(f->context, id, static_cast<std::size_t>(to)) ? 0 : 1;
  };
  // Source text is mostly ASCII, and the byte-mode twin scans it faster.
  const hs_database_t* db = is_ascii(text) ? all_matches_ascii_.get() : all_matches_.get();
  ScratchLease scratch(*this);
  check_scan(hs_scan(db, data_of(text), static_cast<unsigned>(text.size()), 0,
                     scratch.get(), trampoline, &forward),
             "hs_scan");
}

const hs_database_t* PatternSet::streaming_db() const {
  std::call_once(streaming_once_, [this] {
    Result<HsDatabase> compiled = compile_pattern_db(PatternDbKind::audit_streaming);
    if (!compiled) fail("cannot compile the streaming pattern database: " + compiled.error());
    streaming_ = std::move(*compiled);
  });
  return streaming_.get();
}

PatternMask PatternSet::match_streaming(std::string_view text, std::size_t piece) const {
  const hs_database_t* db = streaming_db();
  piece = std::clamp<std::size_t>(piece, 1, kMaxBlockLength);
  // Rare path (multi-gigabyte texts, tests): a scratch space of its own rather
  // than growing every pooled one for the streaming database.
  hs_scratch_t* raw_scratch = nullptr;
  if (hs_alloc_scratch(db, &raw_scratch) != HS_SUCCESS) throw std::bad_alloc();
  HsScratch scratch(raw_scratch);
  hs_stream_t* stream = nullptr;
  if (hs_open_stream(db, 0, &stream) != HS_SUCCESS) throw std::bad_alloc();
  PatternMask mask = 0;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    const hs_error_t status = hs_scan_stream(stream, text.data() + at, static_cast<unsigned>(n), 0,
                                             scratch.get(), on_any_match, &mask);
    if (status != HS_SUCCESS) {
      hs_close_stream(stream, scratch.get(), nullptr, nullptr);
      check_scan(status, "hs_scan_stream");
    }
  }
  // Closing the stream reports matches that end at the end of the text.
  check_scan(hs_close_stream(stream, scratch.get(), on_any_match, &mask), "hs_close_stream");
  return mask;
}

}  // namespace tarvex
