/*
 * Validates a rule file for editing: UTF-8 first, then the loader's own parser, pairing each
 * parsed rule with its starting line and extra keys, or returning the first problem.
 */
#include "rules/rule_file.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace tarvex::rules {

namespace {

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace

CheckedRuleFile check_rule_file(std::string_view text) {
  CheckedRuleFile out;
  if (std::optional<Utf8Error> bad = validate_utf8(text)) {
    out.problem = RuleFileProblem{line_of_offset(text, bad->valid_up_to),
                                  "not valid UTF-8: " + bad->describe()};
    return out;
  }
  scanner::DomainExplanation why;
  std::optional<scanner::DomainFile> file = scanner::parse_domain_file(text, {}, nullptr, &why);
  if (!file) {
    out.problem = std::move(why.problem);
    return out;
  }
  out.rules.reserve(file->rules.size());
  for (std::size_t i = 0; i < file->rules.size(); ++i) {
    out.rules.push_back(
        {std::move(file->rules[i]), why.rule_lines[i], std::move(why.rule_extras[i])});
  }
  return out;
}

}  // namespace tarvex::rules
