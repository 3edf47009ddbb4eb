// Used when the build does not embed precompiled databases
// (TARVEX_EMBED_PATTERN_DB=OFF): the engine compiles them at start-up.
#include "matcher/pattern_db.hpp"

namespace tarvex {
std::string_view embedded_pattern_db(PatternDbKind, CpuTier) noexcept { return {}; }
}  // namespace tarvex
