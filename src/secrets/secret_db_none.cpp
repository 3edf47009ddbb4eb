// Used when the build does not embed precompiled databases
// (TARVEX_EMBED_PATTERN_DB=OFF): the secret finder compiles its own on first use.
#include "secrets/secret_db.hpp"

namespace tarvex::secrets {
std::string_view embedded_secret_db(SecretDbKind, CpuTier) noexcept { return {}; }
}  // namespace tarvex::secrets
