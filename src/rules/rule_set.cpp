#include "rules/rule_set.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <hs/hs.h>
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/c_handle.hpp"
#include "common/utf8.hpp"
#include "matcher/pattern_db.hpp"
#include "matcher/pattern_set.hpp"
#include "rules/db_cache.hpp"
#include "rules/pattern_rewrite.hpp"
#include "common/pool.hpp"
#include "scanner/searcher.hpp"

namespace tarvex::rules {

namespace {

using Code = CHandle<pcre2_code, pcre2_code_free>;
using CompileContext = CHandle<pcre2_compile_context, pcre2_compile_context_free>;
using MatchData = CHandle<pcre2_match_data, pcre2_match_data_free>;
using MatchContext = CHandle<pcre2_match_context, pcre2_match_context_free>;
using JitStack = CHandle<pcre2_jit_stack, pcre2_jit_stack_free>;

// The JIT's own 32 KiB stack runs out on long lines for patterns with nested
// repeats; past it a match would fall back to the interpreter, which answers
// a few corner cases differently (`\z` before invalid UTF-8). Each thread
// matches with a stack that grows to 8 MiB, so the JIT answers nearly always.
pcre2_match_context* thread_match_context() {
  struct Context {
    JitStack stack{pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr)};
    MatchContext context{pcre2_match_context_create(nullptr)};
    Context() {
      if (stack && context) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    }
  };
  static thread_local Context data;
  return data.context.get();  // null (PCRE2's defaults) if either allocation failed
}

// UTF-8 with Unicode properties; subjects may hold invalid UTF-8 (a binary
// payload), which no match then covers.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

// Vectorscan: byte mode (the prefilter is written over bytes), approximation
// allowed where an expression would be too large; "^" and "$" match at every
// line start and end (a subject, line or payload, starts at a line start).
constexpr unsigned kPrefilterFlags = HS_FLAG_PREFILTER | HS_FLAG_MULTILINE;

// Rules per database when the caller does not say. Every database is one
// more pass over each scanned text, so a set stays in one database up to
// kMinGroupSize rules (a couple of hundred compile in about a second); larger
// sets are split into one group per core, compiled in parallel.
constexpr std::size_t kMinGroupSize = 256;

const char* data_of(std::string_view text) noexcept { return text.data() ? text.data() : ""; }

std::size_t characters_before(std::string_view text, std::size_t offset) {
  return count_code_points(text.substr(0, std::min(offset, text.size())));
}

CompileContext make_context() {
  CompileContext context(pcre2_compile_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  pcre2_set_bsr(context.get(), PCRE2_BSR_UNICODE);
  return context;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "PCRE2 error " + std::to_string(code)
               : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The compiled form of `text`, or the problem (offset in bytes of `text`).
Code compile_pcre2(std::string_view text, std::string& message, std::size_t& offset) {
  static thread_local CompileContext context = make_context();
  int code = 0;
  PCRE2_SIZE at = 0;
  Code compiled(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(data_of(text)), text.size(),
                              kCompileOptions, &code, &at, context.get()));
  if (!compiled) {
    message = pcre2_message(code);
    offset = at;
  }
  return compiled;
}

struct Rule {
  Code code;
  std::string prefilter;  // empty: confirmed on every subject
  mutable std::once_flag jit_once;
};

// A group's database with the rules it covers.
struct Group {
  std::vector<std::uint32_t> rules;  // rules whose prefilter is in the database
  HsDatabase db;
};

std::string group_key(const std::vector<Rule>& rules, const std::vector<std::uint32_t>& members) {
  std::string material = platform_signature();
  material += "\nrewrite " + std::to_string(kRewriteVersion) + "\nflags " +
              std::to_string(kPrefilterFlags) + "\n";
  for (std::uint32_t r : members) {
    material += std::to_string(r) + ":" + std::to_string(rules[r].prefilter.size()) + ":";
    material += rules[r].prefilter;
  }
  return sha256_hex(material);
}

// A cached group: the rules whose prefilter Vectorscan refused, then the database.
std::string encode_group(const std::vector<std::uint32_t>& refused, std::string_view db) {
  std::string out = std::to_string(refused.size()) + "\n";
  for (std::uint32_t r : refused) out += std::to_string(r) + "\n";
  out.append(db);
  return out;
}

bool decode_group(std::string_view blob, std::vector<std::uint32_t>& refused, std::string_view& db) {
  auto read_line = [&blob](std::uint64_t& value) {
    const std::size_t nl = blob.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 12) return false;
    value = 0;
    for (char c : blob.substr(0, nl)) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    blob.remove_prefix(nl + 1);
    return true;
  };
  std::uint64_t count = 0;
  if (!read_line(count) || count > blob.size()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t r = 0;
    if (!read_line(r) || r > UINT32_MAX) return false;
    refused.push_back(static_cast<std::uint32_t>(r));
  }
  db = blob;
  return true;
}

// Compiles the prefilters of `members`; those Vectorscan refuses, or that
// could match the empty string, go to `refused` and are confirmed on every
// subject instead.
HsDatabase compile_group(const std::vector<Rule>& rules, const std::vector<std::uint32_t>& members,
                         std::vector<std::uint32_t>& accepted, std::vector<std::uint32_t>& refused) {
  for (std::uint32_t r : members) {
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    const bool usable =
        hs_expression_info(rules[r].prefilter.c_str(), kPrefilterFlags, &info, &error) ==
            HS_SUCCESS &&
        info != nullptr && info->min_width > 0;
    std::free(info);  // Vectorscan's default allocator is malloc
    if (error) hs_free_compile_error(error);
    (usable ? accepted : refused).push_back(r);
  }
  for (;;) {
    if (accepted.empty()) return nullptr;
    std::vector<const char*> expressions;
    std::vector<unsigned> flags(accepted.size(), kPrefilterFlags);
    for (std::uint32_t r : accepted) expressions.push_back(rules[r].prefilter.c_str());
    hs_database_t* db = nullptr;
    hs_compile_error_t* raw_error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), accepted.data(),
                         static_cast<unsigned>(accepted.size()), HS_MODE_BLOCK, &scan_runtime().platform, &db,
                         &raw_error) == HS_SUCCESS) {
      return HsDatabase(db);
    }
    HsCompileError error(raw_error);
    // Drop the expression named by the error, or the whole group when none is named.
    if (error && error->expression >= 0 &&
        static_cast<std::size_t>(error->expression) < accepted.size()) {
      refused.push_back(accepted[static_cast<std::size_t>(error->expression)]);
      accepted.erase(accepted.begin() + error->expression);
    } else {
      refused.insert(refused.end(), accepted.begin(), accepted.end());
      accepted.clear();
    }
  }
}

}  // namespace

std::string platform_signature() {
  const ScanRuntime& runtime = scan_runtime();
  return std::string("vectorscan ") + hs_version() + " tune " +
         std::to_string(runtime.platform.tune) + " features " +
         std::to_string(runtime.platform.cpu_features) + " routines " + std::string(runtime.name);
}

namespace {

// The compiled exact form and the prefilter of `pattern`, or its problem.
std::optional<PatternProblem> prepare(std::string_view pattern, Code& exact, std::string& prefilter) {
  if (std::optional<Utf8Error> bad = validate_utf8(pattern)) {
    return PatternProblem{"pattern is not valid UTF-8", characters_before(pattern, bad->valid_up_to)};
  }
  if (pattern.empty()) return PatternProblem{"empty pattern", 0};
  std::string message;
  std::size_t offset = 0;
  Code original = compile_pcre2(pattern, message, offset);
  if (!original) return PatternProblem{message, characters_before(pattern, offset)};
  RewrittenPattern rewritten = rewrite_pattern(pattern);
  if (rewritten.exact == pattern) {
    exact = std::move(original);  // no \s to translate
  } else {
    exact = compile_pcre2(rewritten.exact, message, offset);
    if (!exact) return PatternProblem{"cannot translate the pattern: " + message, 0};
  }
  std::uint32_t min_length = 0;
  if (pcre2_pattern_info(exact.get(), PCRE2_INFO_MINLENGTH, &min_length) != 0 || min_length == 0) {
    return PatternProblem{"pattern can match the empty string (it would match everywhere)", 0};
  }
  prefilter = std::move(rewritten.prefilter);
  return std::nullopt;
}

}  // namespace

std::optional<PatternProblem> check_pattern(std::string_view pattern) {
  Code exact;
  std::string prefilter;
  return prepare(pattern, exact, prefilter);
}

// --- the set ---

class RuleSet::Impl {
 public:
  std::vector<Rule> rules;
  std::vector<Group> groups;
  std::vector<std::uint32_t> unfiltered;  // rules confirmed on every subject, ascending
  std::vector<bool> prefiltered;
  HsScratch prototype;
  mutable std::mutex pool_mutex;
  mutable std::vector<hs_scratch_t*> pool;

  // RuleSet's match and match_lines: with `unevaluated`, a matching error is
  // appended there and matching goes on; without, it ends the call (false).
  bool match(std::string_view text, std::vector<std::uint32_t>& rules, MatchError& error,
             std::vector<MatchError>* unevaluated) const;
  bool match_lines(std::string_view text, std::vector<LineMatch>& out, MatchError& error,
                   std::vector<MatchError>* unevaluated) const;

  ~Impl() {
    for (hs_scratch_t* s : pool) hs_free_scratch(s);
  }

  hs_scratch_t* acquire() const {
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        hs_scratch_t* s = pool.back();
        pool.pop_back();
        return s;
      }
    }
    hs_scratch_t* clone = nullptr;
    if (prototype && hs_clone_scratch(prototype.get(), &clone) != HS_SUCCESS) throw std::bad_alloc();
    return clone;
  }
  void release(hs_scratch_t* s) const noexcept {
    if (s == nullptr) return;
    try {
      std::lock_guard lock(pool_mutex);
      pool.push_back(s);
    } catch (...) {
      hs_free_scratch(s);
    }
  }

  // PCRE2 match of rule r on `subject` from `offset`: >0 match, 0 none, <0 error.
  int confirm(std::uint32_t r, std::string_view subject, std::size_t offset,
              pcre2_match_data* md) const {
    const Rule& rule = rules[r];
    std::call_once(rule.jit_once, [&rule] { pcre2_jit_compile(rule.code.get(), PCRE2_JIT_COMPLETE); });
    int rc = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(data_of(subject)),
                         subject.size(), offset, 0, md, thread_match_context());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(data_of(subject)),
                       subject.size(), offset, PCRE2_NO_JIT, md, nullptr);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    return rc < 0 ? rc : 1;
  }
};

namespace {

pcre2_match_data* thread_match_data() {
  static thread_local MatchData data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

MatchError match_error(std::uint32_t rule, int rc) {
  return MatchError{rule, "matching failed: " + pcre2_message(rc)};
}

class ScratchLease {
 public:
  explicit ScratchLease(const RuleSet::Impl& impl) : impl_(impl), scratch_(impl.acquire()) {}
  ~ScratchLease() { impl_.release(scratch_); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  hs_scratch_t* get() const noexcept { return scratch_; }

 private:
  const RuleSet::Impl& impl_;
  hs_scratch_t* scratch_;
};

void check_scan(hs_error_t status) {
  if (status != HS_SUCCESS && status != HS_SCAN_TERMINATED) {
    throw std::runtime_error("hs_scan failed with Vectorscan error " + std::to_string(status));
  }
}

// One group of rules on its way to a prefilter database.
struct GroupWork {
  std::vector<std::uint32_t> members, accepted, refused;
  HsDatabase db;
  bool loaded = false;
  std::string cache_error;
};

// The group's database from the cache, when the cache holds one consistent
// with the candidates; false leaves `w` as it was.
bool load_group(const DbCache& cache, const std::string& key,
                const std::vector<std::uint32_t>& candidates, GroupWork& w) {
  std::optional<std::string> blob = cache.load(key);
  if (!blob) return false;
  std::vector<std::uint32_t> refused;
  std::string_view bytes;
  if (!decode_group(*blob, refused, bytes)) return false;
  HsDatabase db = bytes.empty() ? nullptr : deserialize_pattern_db(bytes);
  const bool consistent = std::all_of(refused.begin(), refused.end(), [&](std::uint32_t r) {
    return std::find(candidates.begin(), candidates.end(), r) != candidates.end();
  });
  std::vector<std::uint32_t> accepted;
  for (std::uint32_t r : candidates) {
    if (std::find(refused.begin(), refused.end(), r) == refused.end()) accepted.push_back(r);
  }
  if (!consistent || (db != nullptr) != !accepted.empty()) return false;
  w.accepted = std::move(accepted);
  w.refused.insert(w.refused.end(), refused.begin(), refused.end());
  w.db = std::move(db);
  w.loaded = true;
  return true;
}

// The group's prefilter database: from the cache when it holds it, else
// compiled (and stored when there is a cache). Rules without a prefilter,
// and those the compiler refuses, go to `w.refused`.
void build_group(const std::vector<Rule>& rules, DbCache* cache, GroupWork& w) {
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t r : w.members) {
    if (rules[r].prefilter.empty()) {
      w.refused.push_back(r);
    } else {
      candidates.push_back(r);
    }
  }
  const std::string key = cache ? group_key(rules, candidates) : std::string();
  if (cache && load_group(*cache, key, candidates, w)) return;
  std::vector<std::uint32_t> refused;
  w.db = compile_group(rules, candidates, w.accepted, refused);
  w.refused.insert(w.refused.end(), refused.begin(), refused.end());
  if (cache) {
    const std::string bytes = w.db ? serialize_pattern_db(w.db.get()) : std::string();
    if (!cache->store(key, encode_group(refused, bytes), w.cache_error)) {
      w.cache_error = "rule cache not written: " + w.cache_error;
    }
  }
}

}  // namespace


RuleSet::RuleSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RuleSet::~RuleSet() = default;

std::size_t RuleSet::size() const noexcept { return impl_->rules.size(); }
bool RuleSet::prefiltered(std::size_t rule) const noexcept {
  return rule < impl_->prefiltered.size() && impl_->prefiltered[rule];
}

RuleSet::Created RuleSet::compile(const std::vector<std::string>& patterns, const Options& options) {
  Created out;
  auto impl = std::make_unique<Impl>();
  const std::size_t n = patterns.size();
  impl->rules = std::vector<Rule>(n);  // Rule holds a once_flag: built in place, never moved

  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t group_size =
      options.group_size ? options.group_size
                         : std::max(kMinGroupSize, (n + cores - 1) / std::max<std::size_t>(cores, 1));
  const std::size_t group_count = n == 0 ? 0 : (n + group_size - 1) / group_size;

  std::optional<DbCache> cache;
  if (!options.cache_directory.empty()) {
    std::string error;
    cache = DbCache::open(options.cache_directory, platform_signature(), error);
    if (!cache) out.cache.warning = "rule cache disabled: " + error;
  }

  std::vector<GroupWork> work(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    for (std::size_t r = g * group_size; r < std::min(n, (g + 1) * group_size); ++r) {
      work[g].members.push_back(static_cast<std::uint32_t>(r));
    }
  }

  // Every pattern is checked and compiled by PCRE2 first, in parallel; a
  // refused one stops the set before any database is built.
  std::vector<std::optional<PatternProblem>> problems(n);
  std::atomic<bool> stop{false};
  if (!run_on_pool(
          n,
          [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
              problems[r] = prepare(patterns[r], impl->rules[r].code, impl->rules[r].prefilter);
            }
          },
          stop, {})) {
    throw std::runtime_error("rule compilation was interrupted");
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (problems[r]) out.problems.emplace_back(r, std::move(*problems[r]));
  }
  if (!out.problems.empty()) return out;

  const bool finished = run_on_pool(
      group_count,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
          build_group(impl->rules, cache ? &*cache : nullptr, work[g]);
        }
      },
      stop, {});
  if (!finished) throw std::runtime_error("rule compilation was interrupted");

  impl->prefiltered.assign(n, false);
  for (GroupWork& w : work) {
    if (out.cache.warning.empty()) out.cache.warning = w.cache_error;
    for (std::uint32_t r : w.accepted) impl->prefiltered[r] = true;
    impl->unfiltered.insert(impl->unfiltered.end(), w.refused.begin(), w.refused.end());
    if (w.db) {
      ++out.cache.groups;
      out.cache.loaded += w.loaded ? 1 : 0;
      impl->groups.push_back(Group{std::move(w.accepted), std::move(w.db)});
    }
  }
  std::sort(impl->unfiltered.begin(), impl->unfiltered.end());
  hs_scratch_t* scratch = nullptr;
  for (const Group& g : impl->groups) {
    if (hs_alloc_scratch(g.db.get(), &scratch) != HS_SUCCESS) {
      hs_free_scratch(scratch);
      throw std::bad_alloc();
    }
  }
  impl->prototype.reset(scratch);
  out.set.reset(new RuleSet(std::move(impl)));
  return out;
}

bool RuleSet::match(std::string_view text, std::vector<std::uint32_t>& rules,
                    MatchError& error) const {
  return impl_->match(text, rules, error, nullptr);
}

void RuleSet::match(std::string_view text, std::vector<std::uint32_t>& rules,
                    std::vector<MatchError>& unevaluated) const {
  MatchError unused;
  (void)impl_->match(text, rules, unused, &unevaluated);
}

bool RuleSet::match_lines(std::string_view text, std::vector<LineMatch>& out,
                          MatchError& error) const {
  return impl_->match_lines(text, out, error, nullptr);
}

void RuleSet::match_lines(std::string_view text, std::vector<LineMatch>& out,
                          std::vector<MatchError>& unevaluated) const {
  MatchError unused;
  (void)impl_->match_lines(text, out, unused, &unevaluated);
}

bool RuleSet::Impl::match(std::string_view text, std::vector<std::uint32_t>& rules,
                          MatchError& error, std::vector<MatchError>* unevaluated) const {
  const Impl& impl = *this;
  std::vector<std::uint32_t> candidates = impl.unfiltered;
  if (text.size() > PatternSet::kMaxBlockLength) {
    candidates.clear();
    for (std::uint32_t r = 0; r < impl.rules.size(); ++r) candidates.push_back(r);
  } else if (!impl.groups.empty()) {
    ScratchLease scratch(impl);
    auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned,
                       void* context) -> int {
      auto* found = static_cast<std::vector<std::uint32_t>*>(context);
      if (std::find(found->begin(), found->end(), id) == found->end()) found->push_back(id);
      return 0;
    };
    for (const Group& g : impl.groups) {
      check_scan(scan_runtime().scan(g.db.get(), data_of(text), static_cast<unsigned>(text.size()), 0,
                                     scratch.get(), on_match, &candidates));
    }
    std::sort(candidates.begin(), candidates.end());
  }
  pcre2_match_data* md = thread_match_data();
  for (std::uint32_t r : candidates) {
    const int rc = impl.confirm(r, text, 0, md);
    if (rc < 0) {
      if (unevaluated == nullptr) {
        error = match_error(r, rc);
        return false;
      }
      unevaluated->push_back(match_error(r, rc));
      continue;
    }
    if (rc > 0) rules.push_back(r);
  }
  return true;
}

namespace {

struct Candidate {
  std::size_t begin, stop;  // the line [begin, stop); text[stop] is "\n" or stop is the end
  std::uint32_t rule;
};

std::size_t line_begin_of(std::string_view text, std::size_t at) {
  const void* nl = at == 0 ? nullptr : ::memrchr(text.data(), '\n', at);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
}

std::size_t line_stop_of(std::string_view text, std::size_t at) {
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

}  // namespace

bool RuleSet::Impl::match_lines(std::string_view text, std::vector<LineMatch>& out,
                                MatchError& error, std::vector<MatchError>* unevaluated) const {
  const Impl& impl = *this;
  if (text.empty()) return true;
  std::vector<Candidate> candidates;
  std::vector<std::uint32_t> everywhere = impl.unfiltered;
  if (text.size() > PatternSet::kMaxBlockLength) {
    everywhere.clear();
    for (std::uint32_t r = 0; r < impl.rules.size(); ++r) everywhere.push_back(r);
  } else if (!impl.groups.empty()) {
    // Per rule, where its last candidate line stops: Vectorscan reports a
    // rule's ends in increasing order, so an end at or before it is in that
    // line. Kept per thread across calls, reset where touched.
    static thread_local std::vector<std::size_t> stops;
    static thread_local std::vector<std::uint32_t> touched;
    constexpr std::size_t kNone = SIZE_MAX;
    if (stops.size() < impl.rules.size()) stops.assign(impl.rules.size(), kNone);
    struct Context {
      std::string_view text;
      std::vector<Candidate>* candidates;
    } context{text, &candidates};
    auto on_match = [](unsigned id, unsigned long long, unsigned long long to, unsigned,
                       void* raw) -> int {
      auto& c = *static_cast<Context*>(raw);
      const std::size_t end = static_cast<std::size_t>(to);
      const std::size_t last = end == 0 ? 0 : end - 1;
      std::size_t& stop = stops[id];
      if (stop != kNone && last <= stop) return 0;
      if (stop == kNone) touched.push_back(id);
      const std::size_t begin = line_begin_of(c.text, last);
      stop = line_stop_of(c.text, last);
      c.candidates->push_back({begin, stop, id});
      return 0;
    };
    struct Reset {
      ~Reset() {
        for (std::uint32_t id : touched) stops[id] = kNone;
        touched.clear();
      }
    } reset;
    ScratchLease scratch(impl);
    for (const Group& g : impl.groups) {
      check_scan(scan_runtime().scan(g.db.get(), text.data(), static_cast<unsigned>(text.size()), 0,
                                     scratch.get(), on_match, &context));
    }
  }
  if (!everywhere.empty()) {
    for (std::size_t begin = 0; begin < text.size();) {
      const std::size_t stop = line_stop_of(text, begin);
      for (std::uint32_t r : everywhere) candidates.push_back({begin, stop, r});
      begin = stop + 1;
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.rule < b.rule;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) {
                                 return a.begin == b.begin && a.rule == b.rule;
                               }),
                   candidates.end());

  pcre2_match_data* md = thread_match_data();
  std::uint64_t line_number = 1;
  std::size_t counted_to = 0;
  for (const Candidate& c : candidates) {
    std::size_t body_end = c.stop;
    if (c.stop < text.size() && body_end > c.begin && text[body_end - 1] == '\r') --body_end;
    const std::string_view body = text.substr(c.begin, body_end - c.begin);
    LineMatch match;
    for (std::size_t offset = 0; offset <= body.size();) {
      const int rc = impl.confirm(c.rule, body, offset, md);
      if (rc < 0) {
        if (unevaluated == nullptr) {
          error = match_error(c.rule, rc);
          return false;
        }
        line_number += scanner::count_newlines(text.substr(counted_to, c.begin - counted_to));
        counted_to = c.begin;
        unevaluated->push_back(match_error(c.rule, rc));
        unevaluated->back().line = line_number;
        break;
      }
      if (rc == 0) break;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
      const std::size_t start = std::min<std::size_t>(ovector[0], ovector[1]);
      const std::size_t end = ovector[1];
      match.spans.emplace_back(c.begin + start, c.begin + end);
      if (end > offset) {
        offset = end;
      } else {
        ++offset;  // an empty match (\K): step over one character
        while (offset < body.size() && (static_cast<unsigned char>(body[offset]) & 0xC0) == 0x80) ++offset;
      }
    }
    if (match.spans.empty()) continue;
    line_number += scanner::count_newlines(text.substr(counted_to, c.begin - counted_to));
    counted_to = c.begin;
    match.line_number = line_number;
    match.line_begin = c.begin;
    match.line_end = body_end;
    match.rule = c.rule;
    out.push_back(std::move(match));
  }
  return true;
}

}  // namespace tarvex::rules
