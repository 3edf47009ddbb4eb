// RemediationGraph: the mitigation file's table and the healing directives
// built from it.
//
// Order of calls: load_from_file(path) once (the engine's constructor), then
// any number of generate_healing_directive() calls, which only read the table
// and are safe from any number of threads.
//
// The mitigation file is one YAML document read under the rules of
// yaml/yaml_records.hpp:
//   version: <text>            # required, discarded
//   mitigations:               # required; may be empty
//     <rule ID>: {name: <text>, remediation: <text>}   # both required
// A rule ID that repeats replaces the earlier entry. Only a regular file is
// read. Anything wrong (absent, unreadable, not UTF-8, invalid YAML, a wrong
// shape, a missing or repeated key) gives an empty table and no report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "yaml/yaml_records.hpp"

namespace tarvex::engine {

// Where the engine's constructor reads the mitigation file, relative to the
// current directory.
inline constexpr const char* kMitigationFilePath = "tarvex/governance/mitigation.tarvex";

struct MitigationEntry {
  std::string name;         // used as stored
  std::string remediation;  // trimmed of White_Space when used
};

// The payload handed back for a blocked action, in result order.
struct HealingDirective {
  std::string status;  // always "BLOCKED_BY_TARVEX"
  std::string violation_id;
  std::string rule_name;
  std::string severity;
  std::string reroute_directive;
  std::string statutory_reference;
};

class RemediationGraph {
 public:
  // Transparent hashing so that lookups take a string_view without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Table = std::unordered_map<std::string, MitigationEntry, TextHash, std::equal_to<>>;

  RemediationGraph() = default;

  // The table of the file at `path`; empty when it cannot be used (invalid,
  // too large to hold in memory, or its reading stopped by keep_going()).
  [[nodiscard]] static RemediationGraph load_from_file(std::string_view path,
                                                       const yaml::KeepGoing& keep_going = {});
  // The table of a mitigation file's text, or nullopt when it is invalid.
  [[nodiscard]] static std::optional<Table> parse(std::string_view text,
                                                  const yaml::KeepGoing& keep_going = {});

  // The entry's name and trimmed remediation, or `default_name` and the
  // fallback sentence for a rule the table lacks.
  [[nodiscard]] HealingDirective generate_healing_directive(std::string_view rule_id,
                                                            std::string_view default_name,
                                                            std::string_view severity,
                                                            std::string_view statute_ref) const;

  [[nodiscard]] std::size_t size() const noexcept { return table_.size(); }

 private:
  explicit RemediationGraph(Table table) : table_(std::move(table)) {}
  Table table_;
};

}  // namespace tarvex::engine
