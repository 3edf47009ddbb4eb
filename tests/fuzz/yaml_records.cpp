// The YAML record reader, through both of its record types: a rule file
// (parse_domain_file) and the mitigation file (RemediationGraph::parse).
// The rule-file checker (check_rule_file) refuses exactly what the loader
// refuses, with a reason and a line inside the file, and otherwise lists the
// loader's rules in order, each at a line inside the file, in file order.
// Whatever the input, every text read is UTF-8. A file that reads must read
// again, to the same records, when they are written back in two other
// spellings: block style with every character that is not printable ASCII
// escaped and absent values left empty, and flow style with raw UTF-8, keys
// in reverse order, explicit null forms and "!!str" tags on present optional
// texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/utf8.hpp"
#include "engine/remediation.hpp"
#include "rules/rule_file.hpp"
#include "scanner/rule_loader.hpp"

namespace {

using tarvex::engine::MitigationEntry;
using tarvex::engine::RemediationGraph;
using tarvex::scanner::DomainFile;
using tarvex::scanner::RulePrimitive;
using tarvex::scanner::TarvexRuleDefinition;

// --- writing YAML scalars ---

std::uint32_t decode_at(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t width = b < 0x80 ? 1 : b < 0xE0 ? 2
                                       : b < 0xF0   ? 3
                                                    : 4;
  std::uint32_t cp = width == 1 ? b : b & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) {
    cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += width;
  return cp;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4
                                                   : 8;
  out += digits == 2 ? "\\x" : digits == 4 ? "\\u"
                                           : "\\U";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[cp >> shift & 0xF];
}

// Characters libyaml takes raw inside a double-quoted scalar on one line,
// meaning themselves: printable, not a line break, not a byte-order mark,
// and not a blank (which folding could eat).
bool raw_in_quotes(std::uint32_t cp) {
  if (cp == '"' || cp == '\\') return false;
  if (cp < 0x80) return cp > 0x20 && cp < 0x7F;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// A double-quoted scalar holding `text` (valid UTF-8); with `ascii` every
// character beyond printable ASCII is escaped.
std::string quoted(std::string_view text, bool ascii) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::uint32_t cp = decode_at(text, i);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == ' ' || (ascii ? cp > 0x20 && cp < 0x7F : raw_in_quotes(cp))) {
      out.append(text, start, i - start);
    } else {
      append_hex_escape(out, cp);
    }
  }
  out += '"';
  return out;
}

// --- the two spellings ---

struct Field {
  std::string_view key;
  std::string value;  // already written as YAML
};

// Block style: "key: value" lines at `indent`; an empty value stays empty.
std::string block(const std::vector<Field>& fields, std::size_t indent) {
  std::string out;
  for (const Field& field : fields) {
    out.append(indent, ' ');
    out += field.key;
    out += ':';
    if (!field.value.empty()) {
      if (field.value.front() != '\n') out += ' ';
      out += field.value;
    }
    out += '\n';
  }
  return out;
}

// Flow style, keys in reverse order.
std::string flow(const std::vector<Field>& fields) {
  std::string out = "{";
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (out.size() > 1) out += ", ";
    out += field->key;
    out += ": ";
    out += field->value;
  }
  return out + "}";
}

std::string optional_text(const std::optional<std::string>& text, bool block_style) {
  if (!text) return block_style ? "" : "null";
  return block_style ? quoted(*text, true) : "!!str " + quoted(*text, false);
}

std::string write_primitive(const RulePrimitive& p, bool block_style) {
  const std::vector<Field> fields = {{"action", optional_text(p.action, block_style)},
                                     {"object", optional_text(p.object, block_style)},
                                     {"context", optional_text(p.context, block_style)},
                                     {"authority", optional_text(p.authority, block_style)},
                                     {"flow", optional_text(p.flow, block_style)}};
  if (!block_style) return flow(fields);
  return "\n" + block(fields, 6);
}

std::string write_domain(const DomainFile& file, bool block_style) {
  std::string rules;
  for (const TarvexRuleDefinition& rule : file.rules) {
    std::vector<Field> fields = {
        {"id", quoted(rule.id, block_style)},
        {"name", quoted(rule.name, block_style)},
        {"category", optional_text(rule.category, block_style)},
        {"description", optional_text(rule.description, block_style)},
        {"severity", quoted(rule.severity, block_style)},
        {"runtime_pattern", optional_text(rule.runtime_pattern, block_style)}};
    if (rule.primitives) {
      fields.push_back({"primitives", write_primitive(*rule.primitives, block_style)});
    } else if (!block_style) {
      fields.push_back({"primitives", "null"});
    }
    if (block_style) {
      const std::string body = block(fields, 4);
      rules += "\n  - " + body.substr(4, body.size() - 5);  // the first key follows "- "
    } else {
      rules += rules.empty() ? "[" : ", ";
      rules += flow(fields);
    }
  }
  if (!block_style) rules = rules.empty() ? "[]" : rules + "]";
  const std::vector<Field> fields = {{"namespace", quoted(file.namespace_, block_style)},
                                     {"version", quoted(file.version, block_style)},
                                     {"rules", rules}};
  return block_style ? block(fields, 0) : flow(fields) + "\n";
}

// Rule IDs are written as explicit keys ("? key"), which have no length limit.
std::string write_mitigations(const RemediationGraph::Table& table, bool block_style) {
  std::string entries;
  for (const auto& [id, entry] : table) {
    const std::string value = flow({{"name", quoted(entry.name, block_style)},
                                    {"remediation", quoted(entry.remediation, block_style)}});
    if (block_style) {
      entries += "\n  ? " + quoted(id, true) + "\n  : " + value;
    } else {
      entries += entries.empty() ? "{" : ", ";
      entries += "? " + quoted(id, false) + " : " + value;
    }
  }
  if (!block_style) entries = entries.empty() ? "{}" : entries + "}";
  return block_style ? block({{"version", "\"1\""}, {"mitigations", entries}}, 0)
                     : flow({{"version", "\"1\""}, {"mitigations", entries}}) + "\n";
}

// --- comparing records ---

bool utf8(const std::string& text) { return tarvex::is_valid_utf8(text); }
bool utf8(const std::optional<std::string>& text) { return !text || tarvex::is_valid_utf8(*text); }

bool all_utf8(const DomainFile& file) {
  if (!utf8(file.namespace_) || !utf8(file.version)) return false;
  for (const TarvexRuleDefinition& r : file.rules) {
    if (!utf8(r.id) || !utf8(r.name) || !utf8(r.category) || !utf8(r.description) ||
        !utf8(r.severity) || !utf8(r.runtime_pattern)) {
      return false;
    }
    if (const auto& p = r.primitives) {
      if (!utf8(p->action) || !utf8(p->object) || !utf8(p->context) || !utf8(p->authority) ||
          !utf8(p->flow)) {
        return false;
      }
    }
  }
  return true;
}

bool same(const std::optional<RulePrimitive>& a, const std::optional<RulePrimitive>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->action == b->action && a->object == b->object && a->context == b->context &&
                a->authority == b->authority && a->flow == b->flow);
}

bool same(const DomainFile& a, const DomainFile& b) {
  if (a.namespace_ != b.namespace_ || a.version != b.version || a.rules.size() != b.rules.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.rules.size(); ++i) {
    const TarvexRuleDefinition &x = a.rules[i], &y = b.rules[i];
    if (x.id != y.id || x.name != y.name || x.category != y.category ||
        x.description != y.description || x.severity != y.severity ||
        x.runtime_pattern != y.runtime_pattern || !same(x.primitives, y.primitives)) {
      return false;
    }
  }
  return true;
}

bool same(const RemediationGraph::Table& a, const RemediationGraph::Table& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, entry] : a) {
    const auto found = b.find(id);
    if (found == b.end() || found->second.name != entry.name ||
        found->second.remediation != entry.remediation) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The rule-file checker reads as the loader does, and places what it reads.
  const auto checked = tarvex::rules::check_rule_file(text);
  // Lines as YAML counts them: any of "\r\n", "\r", "\n", NEL, LS, PS ends one.
  std::size_t last_line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\r\n")) continue;  // counted at its "\n"
    last_line += rest[0] == '\n' || rest[0] == '\r' || rest.starts_with("\xC2\x85") ||
                 rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9");
  }
  if (const auto file = tarvex::scanner::parse_domain_file(text)) {
    FUZZ_CHECK(!checked.problem, "the checker accepts what the loader reads");
    DomainFile listed{file->namespace_, file->version, {}};
    std::size_t previous_line = 1;
    for (const auto& entry : checked.rules) {
      listed.rules.push_back(entry.rule);
      FUZZ_CHECK(entry.line >= previous_line && entry.line <= last_line,
                 "the checker places rules in file order, inside the file");
      previous_line = entry.line;
    }
    FUZZ_CHECK(same(*file, listed), "the checker lists the loader's rules in order");
  } else {
    FUZZ_CHECK(checked.problem && checked.rules.empty() && !checked.problem->reason.empty() &&
                   checked.problem->line <= last_line,
               "the checker refuses what the loader refuses, with a reason placed in the file");
  }

  if (const auto file = tarvex::scanner::parse_domain_file(text)) {
    FUZZ_CHECK(all_utf8(*file), "a rule file's texts are UTF-8");
    for (const bool block_style : {true, false}) {
      const std::string written = write_domain(*file, block_style);
      const auto again = tarvex::scanner::parse_domain_file(written);
      FUZZ_CHECK(again.has_value(), block_style ? "the block spelling of a rule file reads"
                                                : "the flow spelling of a rule file reads");
      FUZZ_CHECK(same(*file, *again), block_style ? "the block spelling reads as the same rules"
                                                  : "the flow spelling reads as the same rules");
    }
  }

  if (const auto table = RemediationGraph::parse(text)) {
    for (const auto& [id, entry] : *table) {
      FUZZ_CHECK(utf8(id) && utf8(entry.name) && utf8(entry.remediation),
                 "a mitigation file's texts are UTF-8");
    }
    for (const bool block_style : {true, false}) {
      const std::string written = write_mitigations(*table, block_style);
      const auto again = RemediationGraph::parse(written);
      FUZZ_CHECK(again.has_value(), block_style ? "the block spelling of a mitigation file reads"
                                                : "the flow spelling of a mitigation file reads");
      FUZZ_CHECK(same(*table, *again), block_style ? "the block spelling reads as the same table"
                                                   : "the flow spelling reads as the same table");
    }
  }
  return 0;
}
