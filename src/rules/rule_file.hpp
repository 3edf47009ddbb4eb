// Checking a rule file: the same records as parse_domain_file(), with where
// each rule stands and, for an invalid file, why.
//
// The engine's loader skips an invalid file without a word; a user editing
// rules needs the reason and the line. check_rule_file() reads the text
// through parse_domain_file() itself (scanner/rule_loader.hpp, one grammar),
// so a text is valid here exactly when the loader accepts it, and then gives
// the same rules in file order, each with the line of its mapping.
// For an invalid text it names the first problem met: a YAML syntax error
// (libyaml's message and line), an empty file or a second document, a
// missing or repeated key, a value of the wrong shape, text that is not
// UTF-8, or a document beyond the reader's limits.
//
// Pure function: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/rule_loader.hpp"

namespace tarvex::rules {

struct RuleEntry {
  scanner::TarvexRuleDefinition rule;
  std::size_t line = 0;  // 1-based line where the rule's mapping starts
  // The rule's keys beyond the engine's grammar, in document order: the
  // optional keys of detection rules (family, references, enabled, ...) and
  // any unknown ones, which `tarvex rules check` names.
  std::vector<scanner::ExtraKey> extras;
};

using scanner::RuleFileProblem;

struct CheckedRuleFile {
  std::vector<RuleEntry> rules;            // empty when the file is invalid
  std::optional<RuleFileProblem> problem;  // set exactly when the file is invalid
};

[[nodiscard]] CheckedRuleFile check_rule_file(std::string_view text);

}  // namespace tarvex::rules
