// SecretFinder: provider-format secrets and personal data in a UTF-8 text.
//
// Types:
//   - SecretRule (secrets/secret_rules.hpp): the table of formats;
//   - SecretMatch: one confirmed match, a rule and a byte span of the text;
//   - SecretFinder: the rules' expressions compiled into Vectorscan
//     databases, and the scan that confirms their candidates.
//
// Protocol: SecretFinder::shared() once (it loads the database embedded at
// build time, or compiles it when none loads: secrets/secret_db.hpp, on the
// first call in the process, and hands out the same finder afterwards; a
// failure is remembered and reported to every caller), then any number of
// find() calls from any threads.
//
// find() runs the text once through the anchored database and the stretches
// around seeds through the seeded one (secrets/secret_db.hpp), which report
// every candidate with its leftmost start; a candidate then takes in the runs of
// its rule's extension classes on either side (SecretRule::extend_left,
// extend_right), and only candidates run the rules' checks
// (secrets/validators.hpp): of a rule's candidates at one start, the longest
// that its check confirms and whose borders are free (no token character
// right before or after) counts. A value in a provider's format that its
// check refused is not reported as an assigned password either. Where
// confirmed matches overlap, one is kept: a secret before personal data,
// then the longer, then the earlier rule. Matches come in increasing start
// order; offsets are bytes of the text as given. Work is linear in the text:
// at most kTriesPerStart checks per rule and start, and a run is read once
// for all the candidates inside it.
//
// Thread safety: a SecretFinder is immutable; find() is const and safe from
// many threads at once, each call leasing its own scratch space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "matcher/pattern_db.hpp"
#include "secrets/secret_rules.hpp"

namespace tarvex::secrets {

struct SecretMatch {
  std::uint32_t rule = 0;  // index into kSecretRules
  std::size_t start = 0;   // byte offsets into the text: [start, end)
  std::size_t end = 0;
  bool operator==(const SecretMatch&) const = default;
};

struct FindOptions {
  bool pii = true;  // also personal data (family "pii")
};

class SecretFinder {
 public:
  // The finder, or the compiler's message.
  using Created = Result<std::shared_ptr<const SecretFinder>>;

  // The process-wide finder, made on the first call.
  static Created shared();

  // A fresh finder (tests and benchmarks; callers use shared()): from the
  // best embedded database the scan routines run, or with `use_embedded`
  // false (or none loading), compiled.
  static Created create(bool use_embedded = true);

  SecretFinder(const SecretFinder&) = delete;
  SecretFinder& operator=(const SecretFinder&) = delete;
  ~SecretFinder() = default;

  // The matches in `text`, or the text's UTF-8 error. Texts of any length
  // are accepted; Vectorscan failures are broken invariants and throw
  // InternalError.
  [[nodiscard]] Result<std::vector<SecretMatch>, Utf8Error> find(std::string_view text,
                                                                 FindOptions options = {}) const;

  // A text longer than this is scanned in windows of this size that overlap
  // by kWindowOverlap (more than any candidate's length).
  static constexpr std::size_t kWindow = std::size_t{1} << 30;
  static constexpr std::size_t kWindowOverlap = std::size_t{1} << 16;

  // find() without the UTF-8 check, windows of `window` bytes: public so that
  // tests can drive the windowing with small windows.
  [[nodiscard]] std::vector<SecretMatch> find_valid(std::string_view text, FindOptions options,
                                                    std::size_t window) const;

  // Where the database came from: "embedded (<tier>)" or "compiled".
  [[nodiscard]] std::string_view origin() const noexcept { return origin_; }

 private:
  SecretFinder(HsDatabase anchored, HsDatabase seeded, HsScratch prototype);
  HsScratch acquire_scratch() const;
  void release_scratch(HsScratch scratch) const noexcept;

  HsDatabase anchored_;  // secrets/secret_db.hpp
  HsDatabase seeded_;
  HsScratch prototype_;
  std::string origin_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<HsScratch> pool_;
};

}  // namespace tarvex::secrets
