// The secret finder. Any input is refused exactly when it is not UTF-8, with
// the validator's error; otherwise the matches lie inside the text, each
// non-empty, in increasing order without overlap, each rule's family as the
// table says; and leaving personal data out gives exactly the secrets found
// with it (a secret always wins over personal data where they overlap, so
// personal data never hides one).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/utf8.hpp"
#include "secrets/secret_finder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvex::secrets::Family;
  using tarvex::secrets::kSecretRules;
  using tarvex::secrets::SecretFinder;
  using tarvex::secrets::SecretMatch;
  static const auto finder = SecretFinder::shared();
  FUZZ_CHECK(finder.has_value(), "the database compiles");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto all = (*finder)->find(text);
  const auto secrets = (*finder)->find(text, {.pii = false});
  const auto error = tarvex::validate_utf8(text);
  FUZZ_CHECK(all.has_value() == !error.has_value(), "refused exactly when not UTF-8");
  FUZZ_CHECK(secrets.has_value() == all.has_value(), "pii does not change the refusal");
  if (!all) {
    FUZZ_CHECK(all.error().describe() == error->describe(), "the validator's error");
    return 0;
  }
  std::size_t previous_end = 0;
  std::vector<SecretMatch> secret_part;
  for (const SecretMatch& m : *all) {
    FUZZ_CHECK(m.rule < kSecretRules.size(), "a rule of the table");
    FUZZ_CHECK(m.start < m.end && m.end <= size, "a non-empty span inside the text");
    FUZZ_CHECK(m.start >= previous_end, "in increasing order, without overlap");
    previous_end = m.end;
    if (kSecretRules[m.rule].family == Family::secret) secret_part.push_back(m);
  }
  FUZZ_CHECK(*secrets == secret_part, "pii=false gives the secrets found with pii");
  return 0;
}
