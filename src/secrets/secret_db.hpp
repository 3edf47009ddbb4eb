// The secret finder's Vectorscan database: every rule's expression of
// kSecretRules (secrets/secret_rules.hpp) in one block-mode database, each
// reported with its leftmost start.
//
// Compiling it takes a few hundred milliseconds, paid by every process on its
// first find(); the build therefore compiles it once per CPU tier, as it does
// the built-in patterns (matcher/pattern_db.hpp), and embeds the serialised
// copies (see tools/secret_db_gen.cpp). The finder loads the best tier that
// the process's scan routines run (matcher/scan_runtime.hpp) and compiles
// only when no embedded copy loads (another Vectorscan version, another
// architecture, a build without embedding).
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <hs/hs.h>

#include <string_view>

#include "common/result.hpp"
#include "matcher/pattern_db.hpp"
#include "matcher/scan_runtime.hpp"

namespace tarvex::secrets {

// The rules' database compiled for `platform` (null: what this process's
// scan routines run); the error is the compiler's message and the rule's ID.
[[nodiscard]] Result<HsDatabase> compile_secret_db(const hs_platform_info_t* platform = nullptr);

// The database embedded at build time for `tier`, serialised (an empty view
// when the build skipped it).
[[nodiscard]] std::string_view embedded_secret_db(CpuTier tier) noexcept;

}  // namespace tarvex::secrets
