/*
 * Picks the scan routines the whole process uses: the native ones when they pass a check, and
 * otherwise the first fat-runtime level that passes. The check compiles small probe databases for
 * the candidate's platform. It then scans each probe text, in block and stream mode, at all 64
 * byte offsets within a 64-aligned buffer, and requires the first expression's match every time.
 * Weak declarations leave a level's entry points null when the library lacks them, and such levels
 * are skipped. choose() runs once, through a function-local static, on the first scan_runtime()
 * call.
 */
#include "matcher/scan_runtime.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "matcher/pattern_db.hpp"

#if defined(__x86_64__) && defined(__ELF__)
// Entry points of one instruction-set level in a fat-runtime Vectorscan;
// null when the library was built for one level only.
extern "C" {
#define TARVEX_LEVEL_ENTRY_POINTS(level)                                                       \
  hs_error_t level##_hs_scan(const hs_database_t*, const char*, unsigned int, unsigned int,    \
                             hs_scratch_t*, match_event_handler, void*) __attribute__((weak)); \
  hs_error_t level##_hs_open_stream(const hs_database_t*, unsigned int, hs_stream_t**)         \
      __attribute__((weak));                                                                   \
  hs_error_t level##_hs_scan_stream(hs_stream_t*, const char*, unsigned int, unsigned int,     \
                                    hs_scratch_t*, match_event_handler, void*)                 \
      __attribute__((weak));                                                                   \
  hs_error_t level##_hs_close_stream(hs_stream_t*, hs_scratch_t*, match_event_handler, void*)  \
      __attribute__((weak));
TARVEX_LEVEL_ENTRY_POINTS(avx2)
TARVEX_LEVEL_ENTRY_POINTS(corei7)
TARVEX_LEVEL_ENTRY_POINTS(core2)
#undef TARVEX_LEVEL_ENTRY_POINTS
}
#endif

namespace tarvex {

namespace {

struct Probe {
  std::vector<const char*> expressions;
  std::string text;
};

// Texts the faulty AVX-512 routines miss at most alignments: several
// literals with the match in the text's last 64 bytes, and one byte then a
// class. Each probe's first expression must be reported.
std::vector<Probe> probes() {
  return {
      {{"ab", "ac"}, std::string(200, 'x') + "ab"},
      {{"\"\\w"}, std::string(100, 'x') + "\"A" + std::string(80, 'y')},
  };
}

// Matches of the other expressions are ignored, so a probe passes only when its first expression
// is reported.
int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  if (id == 0) *static_cast<bool*>(ctx) = true;
  return 0;
}

struct FreeBytes {
  void operator()(char* p) const noexcept { std::free(p); }
};

// Compiles the probe's expressions with ids 0 to n-1 and no flags, for the given platform. On
// failure it frees the compile error and returns a null database, which passes() treats as a
// failed check.
HsDatabase compile(const Probe& probe, unsigned mode,
                   const hs_platform_info_t& platform) {
  std::vector<unsigned> flags(probe.expressions.size(), 0);
  std::vector<unsigned> ids(probe.expressions.size());
  for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(probe.expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(ids.size()), mode, &platform, &db,
                       &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  return HsDatabase(db);
}

// Whether `runtime`'s routines report every probe's match, in block and
// stream mode, at each of the 64 alignments of the text.
bool passes(const ScanRuntime& runtime) {
  constexpr std::size_t kAlignment = 64;
  for (const Probe& probe : probes()) {
    auto block = compile(probe, HS_MODE_BLOCK, runtime.platform);
    auto stream = compile(probe, HS_MODE_STREAM, runtime.platform);
    if (!block || !stream) return false;
    hs_scratch_t* raw = nullptr;
    // One scratch space is grown for both modes. If either allocation fails, what was allocated is
    // freed here, because no owner holds it yet.
    if (hs_alloc_scratch(block.get(), &raw) != HS_SUCCESS ||
        hs_alloc_scratch(stream.get(), &raw) != HS_SUCCESS) {
      hs_free_scratch(raw);
      return false;
    }
    const HsScratch scratch(raw);
    // Reserves room for the text plus up to 63 bytes of shift, rounded to a multiple of 64 as
    // aligned_alloc requires. For example, the 182-byte probe gets (182 + 128) / 64 * 64 = 256
    // bytes.
    const std::size_t room = (probe.text.size() + 2 * kAlignment) / kAlignment * kAlignment;
    std::unique_ptr<char, FreeBytes> buffer(static_cast<char*>(std::aligned_alloc(kAlignment, room)));
    if (!buffer) return false;
    const auto length = static_cast<unsigned>(probe.text.size());
    // Each shift puts the text at a different distance from a 64-byte boundary, so all 64
    // alignments are covered.
    for (std::size_t shift = 0; shift < kAlignment; ++shift) {
      char* at = buffer.get() + shift;
      std::memcpy(at, probe.text.data(), probe.text.size());
      bool found = false;
      if (runtime.scan(block.get(), at, length, 0, scratch.get(), on_match, &found) != HS_SUCCESS ||
          !found) {
        return false;
      }
      hs_stream_t* s = nullptr;
      if (runtime.open_stream(stream.get(), 0, &s) != HS_SUCCESS) return false;
      found = false;
      // The stream is closed even when the scan failed, and the close can still report matches
      // that end at the end of the text.
      const bool scanned =
          runtime.scan_stream(s, at, length, 0, scratch.get(), on_match, &found) == HS_SUCCESS;
      if (runtime.close_stream(s, scratch.get(), on_match, &found) != HS_SUCCESS || !scanned ||
          !found) {
        return false;
      }
    }
  }
  return true;
}

ScanRuntime native_runtime() {
  // best_tier starts at the best tier because the library's own dispatch picks the level. When
  // platform detection fails, databases are compiled for the generic platform.
  ScanRuntime runtime{&hs_scan, &hs_open_stream, &hs_scan_stream, &hs_close_stream, {}, kCpuTiers.front(), "native", true};
  if (hs_populate_platform(&runtime.platform) != HS_SUCCESS) {
    runtime.platform = cpu_tier_platform(CpuTier::generic);
  }
  return runtime;
}

ScanRuntime choose() {
  const ScanRuntime native = native_runtime();
  if (passes(native)) return native;
#if defined(__x86_64__) && defined(__ELF__)
#define TARVEX_LEVEL(level, tier)                                                \
  ScanRuntime { level##_hs_scan, level##_hs_open_stream, level##_hs_scan_stream, \
                level##_hs_close_stream, cpu_tier_platform(tier), tier,          \
                #level, true }
  // Levels are tried best first. The corei7 and core2 routines run only generic-tier embedded
  // databases.
  const std::array<ScanRuntime, 3> levels = {
      TARVEX_LEVEL(avx2, CpuTier::avx2),
      TARVEX_LEVEL(corei7, CpuTier::generic),
      TARVEX_LEVEL(core2, CpuTier::generic),
  };
#undef TARVEX_LEVEL
  for (const ScanRuntime& level : levels) {
    // A null entry point means the library does not carry that level.
    if (!level.scan || !level.open_stream || !level.scan_stream || !level.close_stream) continue;
    // A level above what the CPU runs would die on an illegal instruction.
    if (level.best_tier == CpuTier::avx2 && !__builtin_cpu_supports("avx2")) continue;
    if (passes(level)) return level;
  }
#endif
  // When nothing passes, the native routines are still used, marked as unchecked.
  ScanRuntime unchecked = native;
  unchecked.checked = false;
  return unchecked;
}

}  // namespace

const ScanRuntime& scan_runtime() noexcept {
  // A function-local static is initialized once, even under concurrent first calls, so every later
  // call returns the same routines.
  static const ScanRuntime runtime = choose();
  return runtime;
}

}  // namespace tarvex
