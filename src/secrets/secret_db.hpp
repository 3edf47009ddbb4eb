// The secret finder's Vectorscan databases: the rules' expressions of
// kSecretRules (secrets/secret_rules.hpp) in two block-mode databases, each
// match reported with its leftmost start.
//
// The rules with no fixed literal (card numbers, IBANs, social security
// numbers, Discord bot tokens, e-mail addresses) cost the most when the whole
// text runs through them, so they form the `seeded` database, which runs only
// around the seeds that every match of theirs holds (seeded_rule() and
// kSeedReach say which and how far); the others form `anchored`, which runs
// over the whole text.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "matcher/pattern_db.hpp"
#include "matcher/scan_runtime.hpp"

namespace tarvex::secrets {

enum class SecretDbKind : std::uint8_t { anchored,
                                         seeded };
inline constexpr std::array<SecretDbKind, 2> kSecretDbKinds = {SecretDbKind::anchored,
                                                               SecretDbKind::seeded};

// Whether the rule is in the seeded database. Every match of a seeded rule is
// at most kSeedReach bytes long and holds a seed: two ASCII digits in a row
// (cards, IBANs, social security numbers), an "@" (e-mail) or two dots seven
// bytes apart (the dots of a Discord bot token).
[[nodiscard]] bool seeded_rule(std::uint32_t rule) noexcept;
inline constexpr std::size_t kSeedReach = 64;

// The `kind` database compiled for `platform` (null: what this process's
// scan routines run); the error is the compiler's message and the rule's ID.
[[nodiscard]] Result<HsDatabase> compile_secret_db(SecretDbKind kind,
                                                   const hs_platform_info_t* platform = nullptr);

// The `kind` database embedded at build time for `tier`, serialised (an empty
// view when the build skipped it).
[[nodiscard]] std::string_view embedded_secret_db(SecretDbKind kind, CpuTier tier) noexcept;

}  // namespace tarvex::secrets
