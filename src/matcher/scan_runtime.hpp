// The Vectorscan scan routines every matcher calls, chosen once per process.
//
// Debian's Vectorscan (and most distributions') is a "fat runtime" build: it
// carries the scan routines several times, once per instruction-set level
// (core2, corei7, avx2, avx512, ...), and hs_scan picks the best level the
// CPU reports. Some releases' AVX-512 routines lose matches: a few literals
// in one database whose match lies in the last 64 bytes of the text, or a
// byte followed by a class such as `"\w`, are not reported at most
// alignments of the text in memory. A lost match is a payload let through,
// so before the first scan the process checks the routines hs_scan would run
// on texts that show those faults, at every alignment, and when they fail
// takes the next level down whose routines pass (the fat build exports each
// level's entry points as avx2_hs_scan, corei7_hs_scan, ...).
//
// Databases must suit the routines that run them: `platform` is what to
// compile for, and `best_tier` caps the embedded tiers worth loading.
#pragma once

#include <hs/hs.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex {

// The instruction-set tiers the build embeds databases for, best first. A
// database built for a tier loads only on a CPU that has its features;
// `generic` needs nothing beyond Vectorscan's own floor.
enum class CpuTier : std::uint8_t {
  avx512vbmi,
  avx512,
  avx2,
  generic,
};
inline constexpr std::array<CpuTier, 4> kCpuTiers = {CpuTier::avx512vbmi, CpuTier::avx512,
                                                     CpuTier::avx2, CpuTier::generic};

struct ScanRuntime {
  using Scan = hs_error_t (*)(const hs_database_t*, const char*, unsigned int, unsigned int,
                              hs_scratch_t*, match_event_handler, void*);
  using OpenStream = hs_error_t (*)(const hs_database_t*, unsigned int, hs_stream_t**);
  using ScanStream = hs_error_t (*)(hs_stream_t*, const char*, unsigned int, unsigned int,
                                    hs_scratch_t*, match_event_handler, void*);
  using CloseStream = hs_error_t (*)(hs_stream_t*, hs_scratch_t*, match_event_handler, void*);

  Scan scan;
  OpenStream open_stream;
  ScanStream scan_stream;
  CloseStream close_stream;
  // What to compile databases for: the running CPU, or the level taken.
  hs_platform_info_t platform;
  // The highest embedded tier these routines run.
  CpuTier best_tier;
  // "native" (what hs_scan picks), or the level taken instead: "avx2",
  // "corei7", "core2".
  std::string_view name;
  // False only when no level's routines passed the check; the native ones
  // are used then.
  bool checked;
};

// The routines of this process, checked and chosen on the first call.
// Thread-safe.
[[nodiscard]] const ScanRuntime& scan_runtime() noexcept;

}  // namespace tarvex
