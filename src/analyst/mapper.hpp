// LegalMapper: the built-in table from rule IDs to statutory references.
//
// Built once by the engine's constructor (LegalMapper::create(), the four rule
// IDs with their nine references) and only read afterwards, so lookups are
// safe from any number of threads. lookup() matches the whole rule ID byte for
// byte (case-sensitive, no trimming) and returns the stored references in
// their fixed order, or nullopt for an ID the table lacks. Every text is a
// string literal: the returned views live for the whole process.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex::analyst {

// One statutory reference of a rule.
struct LegalMapping {
  std::string_view rule_id;       // repeats the table key
  std::string_view framework_id;  // e.g. "EU-ART14"
  std::string_view statute_title;
  std::string_view primary_article;  // article, recommendation, risk or control
  std::string_view jurisdiction;
  std::string_view penalty_level;  // a level word or a short penalty text
};

// Every row of the built-in table, rows of one rule ID consecutive, in stored
// order (what create() indexes).
[[nodiscard]] std::span<const LegalMapping> builtin_mappings() noexcept;

class LegalMapper {
 public:
  // An empty table, until create()'s is assigned.
  LegalMapper() = default;
  // The built-in table: "AGT-001", "AGT-002", "SEC-001", "RBI-014".
  [[nodiscard]] static LegalMapper create();

  // The references of exactly `rule_id`, in stored order; nullopt if none.
  [[nodiscard]] std::optional<std::span<const LegalMapping>> lookup(
      std::string_view rule_id) const;

 private:
  std::unordered_map<std::string_view, std::vector<LegalMapping>> table_;
};

}  // namespace tarvex::analyst
