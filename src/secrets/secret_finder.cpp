#include "secrets/secret_finder.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "matcher/scan_runtime.hpp"
#include "secrets/secret_db.hpp"
#include "secrets/validators.hpp"

namespace tarvex::secrets {

namespace {

// At most this many candidates of one rule at one start are checked, longest
// first: a long run of digits must not cost a check per length.
constexpr std::size_t kTriesPerStart = 8;

struct Candidate {
  std::uint32_t rule;
  std::size_t start, end;
};

// The characters of a bracket class's inside ("A-Za-z0-9_-", "^ \t").
std::bitset<256> class_of(std::string_view inside) {
  std::bitset<256> set;
  if (!inside.empty() && inside.front() == '^') return ~class_of(inside.substr(1));
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const auto low = static_cast<unsigned char>(inside[i]);
    if (i + 2 < inside.size() && inside[i + 1] == '-') {
      const auto high = static_cast<unsigned char>(inside[i + 2]);
      for (unsigned c = low; c <= high; ++c) set.set(c);
      i += 2;
    } else {
      set.set(low);
    }
  }
  return set;
}

// Each rule's classes, made once.
struct RuleClasses {
  std::bitset<256> border, left, right;
};

const std::array<RuleClasses, kSecretRuleCount>& classes() {
  static const auto tables = [] {
    std::array<RuleClasses, kSecretRuleCount> out;
    for (std::size_t r = 0; r < kSecretRuleCount; ++r) {
      out[r] = {class_of(kSecretRules[r].boundary), class_of(kSecretRules[r].extend_left),
                class_of(kSecretRules[r].extend_right)};
    }
    return out;
  }();
  return tables;
}

// The runs of each rule's extension classes already read, so that the
// candidates inside one long run (every start in a run of digits) read it
// once between them.
struct Runs {
  std::array<Span, kSecretRuleCount> left{}, right{};  // [from, to]: all in the class up to `to`
};

// The candidate with the runs of its rule's extension classes around it.
void extend(Candidate& c, std::string_view text, Runs& runs) {
  const RuleClasses& k = classes()[c.rule];
  if (k.left.any()) {
    Span& run = runs.left[c.rule];
    if (c.start >= run.first && c.start <= run.second && run.second > 0) {
      c.start = run.first;
    } else {
      const std::size_t from = c.start;
      const std::size_t floor = c.start > kMaxExtension ? c.start - kMaxExtension : 0;
      while (c.start > floor && k.left.test(static_cast<unsigned char>(text[c.start - 1])))
        --c.start;
      run = {c.start, from};
    }
  }
  if (k.right.any()) {
    Span& run = runs.right[c.rule];
    if (c.end >= run.first && c.end <= run.second && run.second > 0) {
      c.end = run.second;
    } else {
      const std::size_t from = c.end;
      const std::size_t ceiling = std::min(text.size(), c.end + kMaxExtension);
      while (c.end < ceiling && k.right.test(static_cast<unsigned char>(text[c.end]))) ++c.end;
      run = {from, c.end};
    }
  }
}

// Whether the candidate starting at `start` and reported as `span` stands
// apart: the left border is the candidate's (a "name = value" rule reports
// only the value), the right one the span's.
bool borders_free(std::uint32_t rule, std::string_view text, std::size_t start, Span span) {
  const std::bitset<256>& border = classes()[rule].border;
  if (start > 0 && border.test(static_cast<unsigned char>(text[start - 1]))) return false;
  return span.second >= text.size() || !border.test(static_cast<unsigned char>(text[span.second]));
}

void check_scan(hs_error_t status) {
  if (status != HS_SUCCESS && status != HS_SCAN_TERMINATED) {
    fail("hs_scan failed with Vectorscan error " + std::to_string(status));
  }
}

struct Collector {
  std::vector<Candidate>* out;
  std::size_t offset;
  bool pii;
};

int on_match(unsigned id, unsigned long long from, unsigned long long to, unsigned, void* raw) {
  auto& c = *static_cast<Collector*>(raw);
  if (!c.pii && kSecretRules[id].family == Family::pii) return 0;
  c.out->push_back(
      {id, c.offset + static_cast<std::size_t>(from), c.offset + static_cast<std::size_t>(to)});
  return 0;
}

// Priority where matches overlap: a secret, then the longer, then the earlier rule.
bool before(const SecretMatch& a, const SecretMatch& b) {
  const bool a_secret = kSecretRules[a.rule].family == Family::secret;
  const bool b_secret = kSecretRules[b.rule].family == Family::secret;
  if (a_secret != b_secret) return a_secret;
  if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
  if (a.rule != b.rule) return a.rule < b.rule;
  return a.start < b.start;
}

constexpr std::size_t kJoinGap = 256;

#if defined(__SSE2__)
// Bit k: byte k of the 64 at `p` is an ASCII digit, an "@", a dot.
struct SeedMasks {
  std::uint64_t digit = 0, at = 0, dot = 0;
};

SeedMasks seed_masks(const unsigned char* p) {
  // x + 80 wraps the digits alone onto -128..-119 as signed bytes.
  const __m128i shift = _mm_set1_epi8(80), below = _mm_set1_epi8(-118);
  const __m128i at_sign = _mm_set1_epi8('@'), dot = _mm_set1_epi8('.');
  SeedMasks m;
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i hits) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)))
             << (16 * k);
    };
    m.digit |= bits(_mm_cmplt_epi8(_mm_add_epi8(v, shift), below));
    m.at |= bits(_mm_cmpeq_epi8(v, at_sign));
    m.dot |= bits(_mm_cmpeq_epi8(v, dot));
  }
  return m;
}
#endif

// The stretches of `text` that the seeded database runs over: every seed
// (secrets/secret_db.hpp) with kSeedReach bytes on either side, joined where
// they touch, each at most `window` bytes long. A match holds a seed and is at
// most kSeedReach long, so it lies whole in one stretch, which therefore
// reports it as a scan of the whole text would, with the same leftmost start.
// Without `pii`, only the seeds of the secret among them (two dots) count.
// Stretches less than kJoinGap apart are scanned as one: each scan has a
// fixed cost worth reading a few hundred bytes, and a longer stretch finds
// the same.
std::vector<Span> seeded_stretches(std::string_view text, std::size_t window, bool pii) {
  std::vector<Span> out;
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  auto digit = [&](std::size_t i) { return i < n && static_cast<unsigned>(bytes[i] - '0') < 10u; };
  auto add = [&](std::size_t seed) {
    const std::size_t from = seed > kSeedReach ? seed - kSeedReach : 0;
    const std::size_t to = std::min(n, seed + kSeedReach + 8);
    if (!out.empty() && from <= out.back().second + kJoinGap && to - out.back().first <= window) {
      out.back().second = std::max(out.back().second, to);
    } else {
      out.push_back({from, to});
    }
  };
  auto seed_at = [&](std::size_t i) {
    return (pii && ((digit(i) && digit(i + 1)) || bytes[i] == '@')) ||
           (bytes[i] == '.' && i + 7 < n && bytes[i + 7] == '.');
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixty-four positions at a time; a block's seeds are known once the next
  // block's masks are (a digit pair or two dots may reach across).
  if (n >= 128) {
    SeedMasks block = seed_masks(bytes);
    for (i = 64; i + 64 <= n; i += 64) {
      const SeedMasks next = seed_masks(bytes + i);
      std::uint64_t seeds = block.dot & ((block.dot >> 7) | (next.dot << 57));
      if (pii) seeds |= block.at | (block.digit & ((block.digit >> 1) | (next.digit << 63)));
      for (; seeds != 0; seeds &= seeds - 1) {
        add(i - 64 + static_cast<std::size_t>(__builtin_ctzll(seeds)));
      }
      block = next;
    }
    i -= 64;  // the last block's seeds, read byte by byte
  }
#endif
  for (; i < n; ++i) {
    if (seed_at(i)) add(i);
  }
  return out;
}

}  // namespace

SecretFinder::SecretFinder(HsDatabase anchored, HsDatabase seeded, HsScratch prototype)
    : anchored_(std::move(anchored)), seeded_(std::move(seeded)), prototype_(std::move(prototype)) {}

SecretFinder::Created SecretFinder::shared() {
  static const Created created = create();
  return created;
}

SecretFinder::Created SecretFinder::create(bool use_embedded) {
  std::array<HsDatabase, kSecretDbKinds.size()> dbs;
  auto complete = [&] { return std::all_of(dbs.begin(), dbs.end(), [](auto& db) { return !!db; }); };
  std::string origin = "compiled";
  if (use_embedded) {
    for (const CpuTier tier : kCpuTiers) {
      if (tier < scan_runtime().best_tier) continue;  // beyond what the scan routines run
      for (std::size_t k = 0; k < dbs.size(); ++k) {
        dbs[k] = deserialize_pattern_db(embedded_secret_db(kSecretDbKinds[k], tier));
      }
      if (complete()) {
        origin = "embedded (" + std::string(cpu_tier_name(tier)) + ")";
        break;
      }
    }
  }
  if (!complete()) {
    for (std::size_t k = 0; k < dbs.size(); ++k) {
      Result<HsDatabase> compiled = compile_secret_db(kSecretDbKinds[k]);
      if (!compiled) return Failure(std::move(compiled).error());
      dbs[k] = std::move(*compiled);
    }
  }
  // hs_alloc_scratch grows the one space in place for each database.
  hs_scratch_t* scratch = nullptr;
  for (const HsDatabase& db : dbs) {
    if (hs_alloc_scratch(db.get(), &scratch) != HS_SUCCESS) {
      hs_free_scratch(scratch);
      return Failure(std::string("cannot allocate Vectorscan scratch space"));
    }
  }
  std::unique_ptr<SecretFinder> finder(
      new SecretFinder(std::move(dbs[0]), std::move(dbs[1]), HsScratch(scratch)));
  finder->origin_ = std::move(origin);
  return std::shared_ptr<const SecretFinder>(std::move(finder));
}

HsScratch SecretFinder::acquire_scratch() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      HsScratch scratch = std::move(pool_.back());
      pool_.pop_back();
      return scratch;
    }
  }
  hs_scratch_t* clone = nullptr;
  if (hs_clone_scratch(prototype_.get(), &clone) != HS_SUCCESS) throw std::bad_alloc();
  return HsScratch(clone);
}

void SecretFinder::release_scratch(HsScratch scratch) const noexcept {
  std::lock_guard lock(pool_mutex_);
  try {
    pool_.push_back(std::move(scratch));
  } catch (...) {
    // The scratch space is freed instead of kept.
  }
}

Result<std::vector<SecretMatch>, Utf8Error> SecretFinder::find(std::string_view text,
                                                               FindOptions options) const {
  if (std::optional<Utf8Error> error = validate_utf8(text)) return Failure(*error);
  return find_valid(text, options, kWindow);
}

std::vector<SecretMatch> SecretFinder::find_valid(std::string_view text, FindOptions options,
                                                  std::size_t window) const {
  std::vector<Candidate> candidates;
  if (text.empty()) return {};
  {
    HsScratch scratch = acquire_scratch();
    struct Release {
      const SecretFinder& finder;
      HsScratch& scratch;
      ~Release() { finder.release_scratch(std::move(scratch)); }
    } release{*this, scratch};
    const std::size_t overlap = std::min(kWindowOverlap, window / 2);
    for (std::size_t at = 0;;) {
      const std::size_t length = std::min(window, text.size() - at);
      Collector collector{&candidates, at, options.pii};
      check_scan(scan_runtime().scan(anchored_.get(), text.data() + at,
                                     static_cast<unsigned>(length), 0, scratch.get(), on_match,
                                     &collector));
      if (at + length >= text.size()) break;
      at += length - overlap;
    }
    for (const Span& stretch : seeded_stretches(text, window, options.pii)) {
      Collector collector{&candidates, stretch.first, options.pii};
      check_scan(scan_runtime().scan(seeded_.get(), text.data() + stretch.first,
                                     static_cast<unsigned>(stretch.second - stretch.first), 0,
                                     scratch.get(), on_match, &collector));
    }
  }
  Runs runs;
  for (Candidate& c : candidates) extend(c, text, runs);
  // Per rule and start, the longest candidates first.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rule != b.rule) return a.rule < b.rule;
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<SecretMatch> confirmed;
  std::vector<Span> refused;  // provider formats that their checks refused
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t j = i;
    while (j < candidates.size() && candidates[j].rule == candidates[i].rule &&
           candidates[j].start == candidates[i].start) {
      ++j;
    }
    std::size_t tries = 0;
    bool found = false;
    for (std::size_t k = i; k < j && tries < kTriesPerStart; ++k) {
      if (k > i && candidates[k].end == candidates[k - 1].end) continue;  // a window's repeat
      ++tries;
      const Candidate& c = candidates[k];
      const std::optional<Span> span = confirm(kSecretRules[c.rule], text, c.start, c.end);
      if (span && borders_free(c.rule, text, c.start, *span)) {
        confirmed.push_back({c.rule, span->first, span->second});
        found = true;
        break;
      }
    }
    const Candidate& longest = candidates[i];
    if (!found && kSecretRules[longest.rule].family == Family::secret &&
        kSecretRules[longest.rule].check != Check::generic_password &&
        borders_free(longest.rule, text, longest.start, {longest.start, longest.end})) {
      refused.push_back({longest.start, longest.end});
    }
    i = j;
  }
  // A value in a provider's format that its check refused (a placeholder, a
  // wrong checksum) is not an assigned password either.
  if (!refused.empty()) {
    std::sort(refused.begin(), refused.end());
    std::erase_if(confirmed, [&](const SecretMatch& m) {
      if (kSecretRules[m.rule].check != Check::generic_password) return false;
      auto after = std::upper_bound(refused.begin(), refused.end(), Span{m.end, m.end});
      return std::any_of(refused.begin(), after,
                         [&](const Span& r) { return r.first < m.end && r.second > m.start; });
    });
  }
  // One match wherever confirmed matches overlap.
  std::sort(confirmed.begin(), confirmed.end(), before);
  std::map<std::size_t, std::size_t> kept;  // start -> end
  std::vector<SecretMatch> out;
  for (const SecretMatch& m : confirmed) {
    auto next = kept.lower_bound(m.start);
    if (next != kept.end() && next->first < m.end) continue;
    if (next != kept.begin() && std::prev(next)->second > m.start) continue;
    kept.emplace(m.start, m.end);
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const SecretMatch& a, const SecretMatch& b) {
    return a.start != b.start ? a.start < b.start : a.rule < b.rule;
  });
  return out;
}

}  // namespace tarvex::secrets
