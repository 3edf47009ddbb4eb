#include "secrets/secret_db.hpp"

#include <array>
#include <string>

#include "secrets/secret_rules.hpp"

namespace tarvex::secrets {

Result<HsDatabase> compile_secret_db(const hs_platform_info_t* platform) {
  if (platform == nullptr) platform = &scan_runtime().platform;
  std::array<const char*, kSecretRuleCount> expressions{};
  std::array<std::string, kSecretRuleCount> texts;
  std::array<unsigned, kSecretRuleCount> flags{};
  std::array<unsigned, kSecretRuleCount> ids{};
  for (std::size_t r = 0; r < kSecretRuleCount; ++r) {
    texts[r] = std::string(kSecretRules[r].expression);
    expressions[r] = texts[r].c_str();
    flags[r] = HS_FLAG_SOM_LEFTMOST;
    ids[r] = static_cast<unsigned>(r);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), kSecretRuleCount,
                       HS_MODE_BLOCK, platform, &db, &raw_error) != HS_SUCCESS) {
    const HsCompileError error(raw_error);
    std::string message = error && error->message ? error->message : "unknown compiler error";
    if (error && error->expression >= 0) {
      message +=
          " (" + std::string(kSecretRules[static_cast<std::size_t>(error->expression)].id) + ")";
    }
    return Failure(std::move(message));
  }
  return HsDatabase(db);
}

}  // namespace tarvex::secrets
