/*
 * Finds which detection patterns occur in a text, including inside text hidden by percent escapes,
 * HTML references, base64 or hex, and where each occurs in the caller's bytes. compile() expands
 * and splits each pattern into Vectorscan expressions, adds trigger expressions after them and
 * builds (or loads from the cache) one database. A scan() leases a scratch space and runs a Layer,
 * which matches the text or its matching form, records hits, then recurses into decoded text while
 * the shared byte budget and kMaxDepth allow. Each hit's end comes from Vectorscan and its start
 * from PCRE2. Frames chain each layer back to its parent so offsets are mapped to the root text.
 */
#include "detect/detector.hpp"

// Must be defined before pcre2.h so the unsuffixed names select the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>

#include "common/unicode.hpp"
#include "detect/decode.hpp"
#include "detect/normalise.hpp"
#include "matcher/scan_runtime.hpp"

namespace tarvex::detect {

namespace {

// What a separator in a pattern expands to: white space or punctuation that
// commonly sits between words, any number of them (an unbounded run keeps
// the database small: a bounded one is unrolled in every pattern).
constexpr std::string_view kSeparator = R"([\s\-_.,:;!?*~/|+"'`()\[\]{}]+)";

// The triggers, after the patterns: each says that a decoder may find more.
enum Trigger : unsigned {
  // A trigger's Vectorscan id is its index plus the number of pattern expressions; on_match turns
  // it back into this bit.
  kEscapes,
  kTriggerCount,
};
// Compiled caseless, so "%2F" triggers too; it is looser than decode_escapes, which may still
// decode nothing.
constexpr const char* kTriggerExpressions[kTriggerCount] = {
    R"(%[0-9a-f]{2}|&#?[a-z0-9]{2,8};)",
};

// How a layer's offsets map to its parent's. A mapped layer's per-byte map
// is built only when a hit in it is mapped back (rare on ordinary text), from
// the text the layer was made from.
struct Frame {
  // kIdentity passes offsets unchanged, kNormalised and kEscapes go through the per-byte maps,
  // kWhole widens any span to the run's span in the parent.
  enum class Kind { kIdentity,
                    kNormalised,
                    kEscapes,
                    kWhole };
  const Frame* parent = nullptr;
  Kind kind = Kind::kIdentity;
  std::string_view source;  // kNormalised, kEscapes: the text the layer was made from
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  mutable std::vector<std::uint32_t> begin;
  mutable std::vector<std::uint32_t> end;
  mutable bool mapped = false;

  // Marked mapped before building, so a second call does nothing. Normalising again with the map
  // must give the same text the layer scanned, or the offsets would not line up. The decode result
  // is ignored because the same source already decoded during the scan.
  void map() const {
    if (mapped) return;
    mapped = true;
    if (kind == Kind::kNormalised) {
      Normalised normalised;
      normalise(source, normalised, true);
      begin = std::move(normalised.begin);
      end = std::move(normalised.end);
    } else {
      std::string decoded;
      (void)decode_escapes(source, decoded, begin, end);
    }
  }
};

// Walks from the innermost frame up; at each step [start, end) moves from the frame's text to its
// parent's. Example: if normalised byte 3 came from source bytes 5 to 7, start 3 becomes 5.
void to_root(const Frame* frame, std::size_t& start, std::size_t& end) {
  for (; frame != nullptr; frame = frame->parent) {
    switch (frame->kind) {
      case Frame::Kind::kIdentity: break;
      case Frame::Kind::kNormalised:
      case Frame::Kind::kEscapes: {
        frame->map();
        const std::size_t s = frame->begin[start];
        // end is exclusive, so the last byte's source end is used; an empty span collapses to its
        // start.
        const std::size_t e = end > start ? frame->end[end - 1] : s;
        start = s;
        end = e;
        break;
      }
      case Frame::Kind::kWhole:
        start = frame->run_begin;
        end = frame->run_end;
        break;
    }
  }
}

// Ids below patterns are pattern expressions; ids at or above it set bits in triggers.
struct Collected {
  std::uint32_t patterns = 0;
  std::vector<DetectHit> hits;  // in the scanned layer's offsets
  unsigned triggers = 0;
};

// Returning 0 lets Vectorscan go on; with HS_FLAG_SINGLEMATCH each expression calls at most once
// per scan.
int on_match(unsigned int id, unsigned long long from, unsigned long long to, unsigned int,
             void* context) {
  auto& collected = *static_cast<Collected*>(context);
  if (id >= collected.patterns) {
    collected.triggers |= 1u << (id - collected.patterns);
    return 0;
  }
  // pattern holds the expression id here, and start is overwritten by Layer::scan.
  collected.hits.push_back({id, static_cast<std::size_t>(from), static_cast<std::size_t>(to)});
  return 0;
}

}  // namespace

std::string expand_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(c);
      out.push_back(pattern[++i]);
    } else if (!in_class && c == '[') {
      // "^" and a "]" right after the opening bracket belong to the class.
      in_class = true;
      out.push_back(c);
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
    } else if (in_class && c == ']') {
      in_class = false;
      out.push_back(c);
    } else if (!in_class && c == ' ') {
      out.append(kSeparator);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A pattern that opens with an alternation, split into one expression per
// alternative (each followed by the rest): Vectorscan compiles a leading
// alternation of phrases joined to further alternations in time that grows
// with their product, and the split ones in a few milliseconds each.
std::vector<std::string> split_leading(const std::string& pattern) {
  std::size_t at = 0;
  // An optional leading "\b" is kept as the prefix of every part.
  if (pattern.compare(0, 2, "\\b") == 0) at = 2;
  if (pattern.compare(at, 3, "(?:") != 0) return {pattern};
  std::vector<std::string> alternatives;
  std::size_t depth = 0;
  bool in_class = false;
  std::size_t begin = at + 3;
  // depth counts nested groups; only a "|" at depth 0 or the ")" closing the leading group ends an
  // alternative.
  for (std::size_t i = begin; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '|' && depth == 0) {
      alternatives.push_back(pattern.substr(begin, i - begin));
      begin = i + 1;
    } else if (c == ')') {
      alternatives.push_back(pattern.substr(begin, i - begin));
      const std::string rest = pattern.substr(i + 1);
      // A quantifier on the group cannot be shared out among the alternatives, so the pattern
      // stays whole.
      if (!rest.empty() && (rest[0] == '?' || rest[0] == '*' || rest[0] == '+' || rest[0] == '{')) {
        return {pattern};
      }
      std::vector<std::string> out;
      for (const std::string& alternative : alternatives) {
        // Example: "\b(?:foo|bar)baz" becomes "\b(?:foo)baz" and "\b(?:bar)baz".
        out.push_back(pattern.substr(0, at) + "(?:" + alternative + ")" + rest);
      }
      return out;
    }
  }
  // No closing parenthesis found: the pattern is kept as given.
  return {pattern};
}

// One per scan() call; its budget and found list are shared by every recursive layer.
class PatternBank::Layer {
 public:
  Layer(const PatternBank& bank, hs_scratch_t* scratch, std::size_t budget,
        std::vector<DetectHit>& found)
      : bank_(bank), scratch_(scratch), budget_(budget), found_(found) {}

  bool scan(std::string_view raw, const Frame* frame, int depth) {
    Normalised normalised;
    std::string_view text = raw;
    Frame norm_frame;
    norm_frame.parent = frame;
    // For ASCII text norm_frame stays kIdentity, so to_root passes hits straight to the parent
    // frame.
    const bool ascii = is_ascii(raw);
    if (!ascii) {
      normalise(raw, normalised, false);
      text = normalised.text;
      norm_frame.kind = Frame::Kind::kNormalised;
      norm_frame.source = raw;
    }
    Collected collected;
    collected.patterns = static_cast<std::uint32_t>(bank_.expressions_.size());
    // Vectorscan takes an unsigned length; a longer text fails the whole scan.
    if (text.size() > 0xFFFFFFFFu) return false;
    if (!text.empty()) {
      const hs_error_t status =
          scan_runtime().scan(bank_.database_.get(), text.data(), static_cast<unsigned>(text.size()),
                              0, scratch_, on_match, &collected);
      if (status != HS_SUCCESS) return false;
    }
    for (DetectHit hit : collected.hits) {
      // Must come before the owner_ look-up: start_of needs the expression id, and the PCRE2
      // search runs on the same text Vectorscan scanned.
      hit.start = bank_.start_of(hit.pattern, text, hit.end);
      hit.pattern = bank_.owner_[hit.pattern];
      to_root(&norm_frame, hit.start, hit.end);
      found_.push_back(hit);
    }
    // Depth 0 is the caller's text, so decoded layers reach depth kMaxDepth at most.
    if (depth >= kMaxDepth) return true;
    if ((collected.triggers & (1u << kEscapes)) != 0) {
      std::string decoded;
      // Escapes are decoded from the matching form, so the new frame's parent is norm_frame; text
      // stays alive for the recursion.
      if (decode_escapes(text, decoded) && take(decoded.size())) {
        Frame decoded_frame;
        decoded_frame.parent = &norm_frame;
        decoded_frame.kind = Frame::Kind::kEscapes;
        decoded_frame.source = text;
        if (!scan(decoded, &decoded_frame, depth + 1)) return false;
      }
    }
    // Encoded runs are found in the text as sent (a run is ASCII, which the
    // matching form keeps), by one table pass.
    std::vector<DecodedRun> runs;
    // Runs are found in raw, whose offsets belong to frame, so run_frame skips norm_frame.
    find_encoded_runs(raw, budget_, runs);
    for (const DecodedRun& run : runs) {
      // A run larger than what is left of the budget ends the search of this layer's runs.
      if (!take(run.text.size())) break;
      Frame run_frame;
      run_frame.parent = frame;
      run_frame.kind = Frame::Kind::kWhole;
      run_frame.run_begin = run.begin;
      run_frame.run_end = run.end;
      // Any failed inner scan fails the caller's whole scan.
      if (!scan(run.text, &run_frame, depth + 1)) return false;
    }
    return true;
  }

 private:
  // Checked before subtracting so the budget never wraps below zero.
  bool take(std::size_t size) {
    if (size > budget_) return false;
    budget_ -= size;
    return true;
  }

  const PatternBank& bank_;
  hs_scratch_t* scratch_;
  std::size_t budget_;
  std::vector<DetectHit>& found_;
};

// compile() has already dropped the triggers, so confirmers_ holds one lazy slot per pattern
// expression.
PatternBank::PatternBank(Database database, Scratch prototype, std::size_t patterns,
                         std::vector<std::string> expressions, std::vector<std::uint32_t> owner)
    : database_(std::move(database)),
      prototype_(std::move(prototype)),
      patterns_(patterns),
      expressions_(std::move(expressions)),
      owner_(std::move(owner)),
      confirmers_(expressions_.size()) {}

std::size_t PatternBank::start_of(std::uint32_t expression, std::string_view text,
                                  std::size_t end) const {
  // Used when PCRE2 cannot compile the expression or finds no match; a failed compile is not
  // cached and is retried on the next call.
  const std::size_t fallback = end > 0 ? end - 1 : 0;
  std::shared_ptr<void> code;
  {
    std::lock_guard lock(confirm_lock_);
    code = confirmers_[expression];
    if (!code) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      const std::string& source = expressions_[expression];
      pcre2_code* compiled =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_CASELESS, &error, &offset, nullptr);
      if (compiled == nullptr) return fallback;
      // The shared_ptr copy keeps the code alive after the lock is released, so matching runs
      // unlocked.
      code = std::shared_ptr<void>(compiled, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
      confirmers_[expression] = code;
    }
  }
  auto* compiled = static_cast<pcre2_code*>(code.get());
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create(1, nullptr), pcre2_match_data_free);
  if (!data) return fallback;
  // The match ends at `end`: search the text up to there, from a window
  // before it first (matches are short), then from the start.
  constexpr std::size_t kWindow = 8192;
  // Example: end 10000 tries from 1808, then from 0; when end is 8192 or less the first try is
  // from 0 and the loop stops after it. The subject is cut at end, so no match runs past it.
  for (const std::size_t from : {end > kWindow ? end - kWindow : std::size_t{0}, std::size_t{0}}) {
    const int found = pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(text.data()), end, from,
                                  0, data.get(), nullptr);
    // 0: matched, with more groups than the match data holds (only the
    // whole match is kept).
    if (found >= 0) return static_cast<std::size_t>(pcre2_get_ovector_pointer(data.get())[0]);
    if (from == 0) break;
  }
  return fallback;
}

PatternBank::~PatternBank() = default;

PatternBank::Compiled PatternBank::compile(const std::vector<std::string>& patterns,
                                           const BankCache* cache) {
  std::vector<std::string> expressions;
  std::vector<std::uint32_t> owner;
  // owner records, per expression, the index of the pattern it came from.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    for (std::string& part : split_leading(expand_pattern(patterns[i]))) {
      expressions.push_back(std::move(part));
      owner.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::size_t split = expressions.size();
  for (const char* trigger : kTriggerExpressions) expressions.emplace_back(trigger);
  std::vector<const char*> pointers;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    pointers.push_back(expressions[i].c_str());
    ids.push_back(static_cast<unsigned>(i));
    flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
  }
  std::string material = "detect bank 1\n";
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    // The length prefix keeps the joined expressions unambiguous as a cache key.
    material += std::to_string(flags[i]) + ":" + std::to_string(expressions[i].size()) + ":";
    material += expressions[i];
  }
  hs_database_t* raw = nullptr;
  if (cache != nullptr && cache->load) {
    if (std::optional<std::string> bytes = cache->load(material)) {
      // A stored database that fails to deserialise is dropped and the bank is compiled afresh.
      if (hs_deserialize_database(bytes->data(), bytes->size(), &raw) != HS_SUCCESS) raw = nullptr;
    }
  }
  const bool loaded = raw != nullptr;
  hs_compile_error_t* error = nullptr;
  const hs_error_t status =
      loaded ? HS_SUCCESS
             : hs_compile_multi(pointers.data(), flags.data(), ids.data(),
                                static_cast<unsigned>(pointers.size()), HS_MODE_BLOCK,
                                &scan_runtime().platform, &raw, &error);
  if (status != HS_SUCCESS) {
    Compiled failed;
    const int where = error != nullptr ? error->expression : -1;
    // An error on a trigger or on no single expression is reported against pattern 0.
    failed.problem = PatternProblem{where >= 0 && static_cast<std::size_t>(where) < split
                                        ? owner[static_cast<std::size_t>(where)]
                                        : 0,
                                    error != nullptr ? error->message : "compilation failed"};
    if (error != nullptr) hs_free_compile_error(error);
    return failed;
  }
  Database database(raw);
  if (!loaded && cache != nullptr && cache->store) {
    char* bytes = nullptr;
    std::size_t length = 0;
    if (hs_serialize_database(database.get(), &bytes, &length) == HS_SUCCESS) {
      cache->store(material, std::string(bytes, length));
      std::free(bytes);
    }
  }
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(database.get(), &scratch) != HS_SUCCESS) {
    return {nullptr, PatternProblem{0, "cannot allocate scratch space"}};
  }
  // After this, expressions_.size() equals the first trigger id, which on_match relies on.
  expressions.resize(split);  // the triggers need no confirmation
  std::shared_ptr<const PatternBank> bank(new PatternBank(
      std::move(database), Scratch(scratch), patterns.size(), std::move(expressions), std::move(owner)));
  return {std::move(bank), std::nullopt};
}

// The clone happens outside the lock; a failed clone makes scan() return false.
PatternBank::Scratch PatternBank::lease() const {
  {
    std::lock_guard lock(free_lock_);
    if (!free_.empty()) {
      Scratch scratch = std::move(free_.back());
      free_.pop_back();
      return scratch;
    }
  }
  hs_scratch_t* clone = nullptr;
  if (hs_clone_scratch(prototype_.get(), &clone) != HS_SUCCESS) return nullptr;
  return Scratch(clone);
}

// The pool grows to the largest number of concurrent scans and is never trimmed.
void PatternBank::give_back(Scratch scratch) const {
  std::lock_guard lock(free_lock_);
  free_.push_back(std::move(scratch));
}

bool PatternBank::scan(std::string_view text, std::vector<DetectHit>& out) const {
  Scratch scratch = lease();
  if (!scratch) return false;
  std::vector<DetectHit> found;
  // Example: a 1000-byte text may decode at most 2 * 1000 + 4096 = 6096 bytes over all layers.
  Layer layer(*this, scratch.get(), kDecodeBudgetFactor * text.size() + 4096, found);
  const bool scanned = layer.scan(text, nullptr, 0);
  // The scratch is returned before the result is checked, so a failed scan does not lose it.
  give_back(std::move(scratch));
  if (!scanned) return false;
  // One hit per pattern: the first found (outer layers first, then by end).
  std::stable_sort(found.begin(), found.end(),
                   [](const DetectHit& a, const DetectHit& b) { return a.pattern < b.pattern; });
  // Stable sorting keeps discovery order within a pattern, so the first hit kept is the first one
  // found.
  std::uint32_t last = 0;
  bool any = false;
  for (const DetectHit& hit : found) {
    if (any && hit.pattern == last) continue;
    out.push_back(hit);
    last = hit.pattern;
    any = true;
  }
  return true;
}

}  // namespace tarvex::detect
