#include "rules/rule_file.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.hpp"
#include "yaml/yaml_records.hpp"

namespace tarvex::rules {

namespace {

using scanner::RulePrimitive;
using scanner::TarvexRuleDefinition;
using yaml::ComplexKeys;
using yaml::RecordReader;
using yaml::SeenKeys;

// Reads a rule file like scanner/rule_loader.cpp does, noting the first
// reason for a failure and where it happened.
class Checker {
 public:
  explicit Checker(std::string_view text) : reader_(text) {}

  CheckedRuleFile run() {
    CheckedRuleFile out;
    const bool read = reader_.read_document([&] { return read_domain(out.rules); });
    if (read) return out;
    out.rules.clear();
    std::string syntax = reader_.syntax_error();
    RuleFileProblem problem;
    if (!syntax.empty()) {
      problem.line = syntax_line_;
      problem.reason = "YAML error: " + syntax;
      // libyaml's own line is in the message; keep it as the problem's line.
      const std::size_t at = syntax.rfind("(line ");
      if (at != std::string::npos) problem.line = std::stoul(syntax.substr(at + 6));
    } else if (problem_) {
      problem = *problem_;
    } else if (reader_.line() == 0 || saw_root_ == false) {
      problem = {0, "empty file: a rule file holds one YAML document"};
    } else {
      problem = {reader_.line(),
                 "a second YAML document, or a document beyond the reader's limits (aliases, "
                 "nesting or size)"};
    }
    out.problem = std::move(problem);
    return out;
  }

 private:
  bool note(std::string reason, std::size_t line = 0) {
    if (!problem_) problem_ = RuleFileProblem{line ? line : reader_.line(), std::move(reason)};
    return false;
  }

  bool text(std::string_view key, std::string& out) {
    return reader_.read_text(out) || note("'" + std::string(key) + "' must be text");
  }
  bool optional_text(std::string_view key, std::optional<std::string>& out) {
    return reader_.read_optional_text(out) || note("'" + std::string(key) + "' must be text");
  }

  static constexpr std::string_view kPrimitiveKeys[] = {"action", "object", "context", "authority",
                                                        "flow"};

  bool read_primitive(RulePrimitive& primitive, bool& present) {
    SeenKeys seen;
    std::optional<std::string>* const fields[] = {&primitive.action, &primitive.object,
                                                  &primitive.context, &primitive.authority,
                                                  &primitive.flow};
    return reader_.read_optional_mapping(present, [&](std::string_view key) {
      const std::size_t i = yaml::key_index(kPrimitiveKeys, key);
      if (i == std::size(kPrimitiveKeys)) return reader_.skip_value();
      if (!seen.first(i)) return note("key '" + std::string(key) + "' repeated in 'primitives'");
      return optional_text(kPrimitiveKeys[i], *fields[i]);
    }) || note("'primitives' must be a mapping");
  }

  static constexpr std::string_view kRuleKeys[] = {"id", "name", "category",
                                                   "description", "severity", "runtime_pattern",
                                                   "primitives"};

  bool read_rule(TarvexRuleDefinition& rule, std::size_t line) {
    SeenKeys seen;
    const bool read = reader_.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
      const std::size_t i = yaml::key_index(kRuleKeys, key);
      if (i == std::size(kRuleKeys)) return reader_.skip_value();
      if (!seen.first(i)) return note("key '" + std::string(key) + "' repeated in a rule");
      // `key` is valid only until the value is read: name the key from the table.
      const std::string_view name = kRuleKeys[i];
      switch (i) {
        case 0: return text(name, rule.id);
        case 1: return text(name, rule.name);
        case 2: return optional_text(name, rule.category);
        case 3: return optional_text(name, rule.description);
        case 4: return text(name, rule.severity);
        case 5: return optional_text(name, rule.runtime_pattern);
        default: {
          RulePrimitive primitive;
          bool present = false;
          if (!read_primitive(primitive, present)) return false;
          if (present) rule.primitives = std::move(primitive);
          return true;
        }
      }
    });
    if (!read) return note("a rule must be a mapping", line);
    for (std::size_t k : {0u, 1u, 4u}) {
      if (!seen.first(k)) continue;  // seen before: present
      return note("rule is missing the key '" + std::string(kRuleKeys[k]) + "'", line);
    }
    return true;
  }

  static constexpr std::string_view kDomainKeys[] = {"namespace", "version", "rules"};

  bool read_domain(std::vector<RuleEntry>& rules) {
    saw_root_ = true;
    SeenKeys seen;
    const std::size_t top = reader_.line();
    const bool read = reader_.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
      const std::size_t i = yaml::key_index(kDomainKeys, key);
      if (i == std::size(kDomainKeys)) return reader_.skip_value();
      if (!seen.first(i)) return note("key '" + std::string(key) + "' repeated");
      std::string ignored;
      switch (i) {
        case 0:
        case 1: return text(kDomainKeys[i], ignored);
        default:
          return reader_.read_sequence([&] {
            RuleEntry& entry = rules.emplace_back();
            entry.line = reader_.line();
            return read_rule(entry.rule, entry.line);
          }) || note("'rules' must be a sequence of rules");
      }
    });
    if (!read) return note("the top level must be a mapping with 'namespace', 'version' and 'rules'", top);
    for (std::size_t k = 0; k < std::size(kDomainKeys); ++k) {
      if (seen.first(k)) return note("missing the key '" + std::string(kDomainKeys[k]) + "'", top);
    }
    return true;
  }

  RecordReader reader_;
  std::optional<RuleFileProblem> problem_;
  std::size_t syntax_line_ = 0;
  bool saw_root_ = false;
};

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace

CheckedRuleFile check_rule_file(std::string_view text) {
  if (std::optional<Utf8Error> bad = validate_utf8(text)) {
    CheckedRuleFile out;
    out.problem = RuleFileProblem{line_of_offset(text, bad->valid_up_to),
                                  "not valid UTF-8: " + bad->describe()};
    return out;
  }
  return Checker(text).run();
}

}  // namespace tarvex::rules
