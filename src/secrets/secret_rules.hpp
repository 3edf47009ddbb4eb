// The table of provider-format secrets and personal data that the secret
// finder (secrets/secret_finder.hpp) looks for.
//
// A rule is one token format: its stable ID, what it is (name, description,
// references), its family ("secret" or "pii"), its default severity, the
// Vectorscan expression that finds candidates (byte mode, matched with the
// leftmost start of match), the characters that must not stand right before or
// after a candidate (so a token is never a slice of a longer word), and the
// check that confirms a candidate (checksums, decodable headers, placeholder
// and entropy checks: see secrets/validators.hpp). A rule's index here is its
// ID in the compiled database; IDs are never renumbered or reused.
//
// Thread safety: constant data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex::secrets {

enum class Family : std::uint8_t { secret,
                                   pii };

// "secret" or "pii".
[[nodiscard]] std::string_view family_name(Family family) noexcept;

// What confirms a candidate, and which part of it is reported.
enum class Check : std::uint8_t {
  token,             // the whole match, unless a placeholder (after the prefix)
  github_checksum,   // 30 base62 characters and their CRC32 in 6 base62 digits
  aws_access_key,    // not a documented example key
  context_value,     // "name = value": the value after the first ":" or "="
  pem_private_key,   // a header, a base64 body and (if present) its END line
  jwt,               // three segments; the header decodes to a JSON object with "alg"
  discord_bot,       // its first segment decodes to the bot's numeric ID
  database_url,      // a URL whose password is not a placeholder
  generic_password,  // an assigned value that is no placeholder, hash, UUID or encoded text
  card_number,       // a card issuer's prefix and length, and the Luhn check
  iban,              // the country's length and the mod-97 check
  us_ssn,            // the area, group and serial rules
  email,             // not a reserved domain nor the user part of a URL
};

struct SecretRule {
  std::string_view id;
  std::string_view name;
  Family family;
  std::string_view severity;  // "critical", "high", "medium" or "low"
  std::string_view expression;
  // Characters that must not border the match, as a bracket class's inside
  // ("A-Za-z0-9_"); empty: no condition.
  std::string_view boundary;
  Check check;
  // Where a token's random part starts, for the placeholder check: after
  // `skip` bytes and then after the first `skip_to` (0: none).
  std::uint8_t skip;
  char skip_to;
  std::string_view references;  // "; "-separated
  std::string_view description;
  // Characters a candidate takes in on its left and on its right (a class's
  // inside, empty: none), up to kMaxExtension bytes each way. The expression
  // then states only what identifies the format ("@" and a domain; a prefix
  // and the shortest body) and the run around it is read here: unbounded
  // runs in the database would report an end at every byte of a run.
  std::string_view extend_left;
  std::string_view extend_right;
};

inline constexpr std::size_t kSecretRuleCount = 35;

// The longest run a candidate takes in on either side.
inline constexpr std::size_t kMaxExtension = 4096;

// The rules, most specific first: where two matches overlap, a secret wins over
// personal data, then the longer match, then the earlier rule.
extern const std::array<SecretRule, kSecretRuleCount> kSecretRules;

}  // namespace tarvex::secrets
