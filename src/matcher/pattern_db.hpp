// Compiling and (de)serialising the Vectorscan databases of the built-in set.
//
// Four block-mode databases serve the engine: `audit` reports each pattern
// at most once ("which patterns match anywhere"); `gate_ends` reports the end
// of every match of the five audit gates (a batch audit runs many rows laid
// end to end through it in one pass, and confirms the rows where a match
// ends with `audit`); `all_matches` reports the
// end of every match that holds no "\n" (the detailed scanner runs a whole
// buffer through it: a pattern matches a line on its own exactly when such a
// match ends inside that line); `all_matches_ascii` does the same for texts
// that are all ASCII, compiled in byte mode, which Vectorscan runs about a
// third faster. A streaming-mode twin of `audit` serves texts beyond block
// mode's 4 GiB limit and is compiled only when such a text shows up.
//
// The build compiles the four block-mode databases once per CPU tier and
// embeds them serialised (see tools/pattern_db_gen.cpp), each tuned for no
// particular processor, so that the same library serves every x86-64 CPU
// from the SSE4.2 baseline up. At start-up the best tier that the running CPU
// accepts is deserialised; the databases are compiled afresh only when no
// embedded copy loads (another Vectorscan version, damaged bytes, another
// architecture). All functions report failure by result.
#pragma once

#include <hs/hs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_handle.hpp"
#include "common/result.hpp"
#include "matcher/scan_runtime.hpp"

namespace tarvex {

// A stream closed without reporting the matches that end at its end (no
// scratch space needed): the release of a stream abandoned by a failure.
inline void close_stream_unreported(hs_stream_t* stream) noexcept {
  scan_runtime().close_stream(stream, nullptr, nullptr, nullptr);
}

using HsDatabase = CHandle<hs_database_t, hs_free_database>;
using HsScratch = CHandle<hs_scratch_t, hs_free_scratch>;
using HsCompileError = CHandle<hs_compile_error_t, hs_free_compile_error>;
using HsStream = CHandle<hs_stream_t, close_stream_unreported>;

enum class PatternDbKind {
  audit,
  gate_ends,
  all_matches,
  all_matches_ascii,
  audit_streaming,
};


// "avx512vbmi", "avx512", "avx2" or "generic".
[[nodiscard]] std::string_view cpu_tier_name(CpuTier tier) noexcept;

// The Vectorscan platform of a tier: its features, tuned for no family.
[[nodiscard]] hs_platform_info_t cpu_tier_platform(CpuTier tier) noexcept;

// Why this CPU cannot run Vectorscan at all ("SSE4.2", ...: the first missing
// feature of the x86-64-v2 floor it was built for), or nullopt when it can.
// Checked before any other Vectorscan call: below the floor the library
// would die on an illegal instruction.
[[nodiscard]] std::optional<std::string_view> missing_cpu_feature() noexcept;

// Compiles the built-in patterns for `kind`, for `platform` (null: what this
// process's scan routines run); the error is the compiler's message.
[[nodiscard]] Result<HsDatabase> compile_pattern_db(PatternDbKind kind,
                                                    const hs_platform_info_t* platform = nullptr);

// Serialised form of `db` (empty on failure).
[[nodiscard]] std::string serialize_pattern_db(const hs_database_t* db);

// The database stored in `bytes`, or null when it is damaged or was built for
// another platform.
[[nodiscard]] HsDatabase deserialize_pattern_db(std::string_view bytes);

// The databases embedded at build time for each tier (empty views when the
// build skipped it).
std::string_view embedded_pattern_db(PatternDbKind kind, CpuTier tier) noexcept;

}  // namespace tarvex
