// Compiling and (de)serialising the Vectorscan databases of the built-in set.
//
// Three block-mode databases serve the engine: `audit` reports each pattern
// at most once ("which patterns match anywhere"); `all_matches` reports the
// end of every match that holds no "\n" (the detailed scanner runs a whole
// buffer through it: a pattern matches a line on its own exactly when such a
// match ends inside that line); `all_matches_ascii` does the same for texts
// that are all ASCII, compiled in byte mode, which Vectorscan runs about a
// third faster. A streaming-mode twin of `audit` serves texts beyond block
// mode's 4 GiB limit and is compiled only when such a text shows up.
//
// The build compiles the three block-mode databases once and embeds them
// serialised (see tools/pattern_db_gen.cpp); at start-up they are
// deserialised, and compiled afresh only when the embedded copy does not suit
// the running CPU. All functions report failure by result.
#pragma once

#include <hs/hs.h>

#include <string>
#include <string_view>

#include "common/c_handle.hpp"

namespace tarvex {

// A stream closed without reporting the matches that end at its end (no
// scratch space needed): the release of a stream abandoned by a failure.
inline void close_stream_unreported(hs_stream_t* stream) noexcept {
  hs_close_stream(stream, nullptr, nullptr, nullptr);
}

using HsDatabase = CHandle<hs_database_t, hs_free_database>;
using HsScratch = CHandle<hs_scratch_t, hs_free_scratch>;
using HsCompileError = CHandle<hs_compile_error_t, hs_free_compile_error>;
using HsStream = CHandle<hs_stream_t, close_stream_unreported>;

enum class PatternDbKind {
  audit,
  all_matches,
  all_matches_ascii,
  audit_streaming,
};

struct CompiledDb {
  HsDatabase db;      // null on failure
  std::string error;  // the compiler's message on failure
};

// Compiles the built-in patterns for `kind`, for the CPU this runs on.
[[nodiscard]] CompiledDb compile_pattern_db(PatternDbKind kind);

// Serialised form of `db` (empty on failure).
[[nodiscard]] std::string serialize_pattern_db(const hs_database_t* db);

// The database stored in `bytes`, or null when it is damaged or was built for
// another platform.
[[nodiscard]] HsDatabase deserialize_pattern_db(std::string_view bytes);

// The databases embedded at build time (empty views when the build skipped it).
std::string_view embedded_pattern_db(PatternDbKind kind) noexcept;

}  // namespace tarvex
