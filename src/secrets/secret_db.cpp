/*
 * Builds one of the two Vectorscan block-mode databases from kSecretRules. seeded_rule sorts each
 * rule by its check kind, and compile_secret_db compiles one side of that split in a single call.
 */
#include "secrets/secret_db.hpp"

#include <array>
#include <string>
#include <vector>

#include "secrets/secret_rules.hpp"

namespace tarvex::secrets {

bool seeded_rule(std::uint32_t rule) noexcept {
  switch (kSecretRules[rule].check) {
    case Check::card_number:
    case Check::iban:
    case Check::us_ssn:
    case Check::discord_bot:
    case Check::email:
      return true;
    default:
      return false;
  }
}

Result<HsDatabase> compile_secret_db(SecretDbKind kind, const hs_platform_info_t* platform) {
  if (platform == nullptr) platform = &scan_runtime().platform;
  std::vector<const char*> expressions;
  // The strings live in a fixed array that never reallocates, so the c_str pointers kept in
  // `expressions` stay valid until compilation.
  std::array<std::string, kSecretRuleCount> texts;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (std::uint32_t r = 0; r < kSecretRuleCount; ++r) {
    // A rule is kept only when its seeded membership matches `kind`, so each rule lands in exactly
    // one of the two databases.
    if (seeded_rule(r) != (kind == SecretDbKind::seeded)) continue;
    texts[r] = std::string(kSecretRules[r].expression);
    expressions.push_back(texts[r].c_str());
    flags.push_back(HS_FLAG_SOM_LEFTMOST);
    // The match id is the rule's index, so reported matches index kSecretRules directly.
    ids.push_back(r);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(ids.size()), HS_MODE_BLOCK, platform, &db,
                       &raw_error) != HS_SUCCESS) {
    const HsCompileError error(raw_error);
    std::string message = error && error->message ? error->message : "unknown compiler error";
    // error->expression indexes the compiled list, not kSecretRules, so `ids` maps it back to the
    // rule; a negative value names no single expression.
    if (error && error->expression >= 0) {
      message += " (" +
                 std::string(kSecretRules[ids[static_cast<std::size_t>(error->expression)]].id) +
                 ")";
    }
    return Failure(std::move(message));
  }
  return HsDatabase(db);
}

}  // namespace tarvex::secrets
