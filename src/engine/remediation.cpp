/*
 * Reads the mitigation file into a table keyed by rule ID and builds healing directives from that
 * table. load_from_file reads a regular file and hands its text to parse, which runs a
 * RecordReader over one document: read_file walks the top-level mapping and read_entry walks each
 * rule's mapping. Any failure along the way gives an empty graph. generate_healing_directive only
 * looks up the finished table and falls back to a built sentence for rules it lacks.
 */
#include "engine/remediation.hpp"

#include <utility>

#include "common/regular_file.hpp"
#include "common/unicode.hpp"
#include "yaml/yaml_records.hpp"

namespace tarvex::engine {

namespace {

using yaml::ComplexKeys;
using yaml::RecordReader;
using yaml::SeenKeys;

constexpr std::string_view kEntryKeys[] = {"name", "remediation"};

// Unknown keys are skipped. A repeated or missing name or remediation fails the entry, and with it
// the whole file.
bool read_entry(RecordReader& reader, MitigationEntry& entry) {
  SeenKeys seen;
  const bool read = reader.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
    const std::size_t i = yaml::key_index(kEntryKeys, key);
    if (i == std::size(kEntryKeys)) return reader.skip_value();
    // Index 0 is "name", so the text lands in entry.name; index 1 goes to entry.remediation.
    return seen.first(i) && reader.read_text(i == 0 ? entry.name : entry.remediation);
  });
  return read && seen.has_all(0b11);
}

constexpr std::string_view kFileKeys[] = {"version", "mitigations"};

bool read_file(RecordReader& reader, RemediationGraph::Table& table) {
  SeenKeys seen;
  std::string version;
  const bool read = reader.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
    const std::size_t i = yaml::key_index(kFileKeys, key);
    if (i == std::size(kFileKeys)) return reader.skip_value();
    // Checked before dispatch, so a second "version" or "mitigations" fails the file rather than
    // overwriting the first.
    if (!seen.first(i)) return false;
    if (i == 0) return reader.read_text(version);
    // Rule IDs are texts: a key that is a collection is a wrong shape.
    return reader.read_mapping(ComplexKeys::kReject, [&](std::string_view rule_id) {
      std::string id(rule_id);  // the view ends when the entry is read
      MitigationEntry entry;
      if (!read_entry(reader, entry)) return false;
      // A rule ID seen twice keeps the later entry.
      table.insert_or_assign(std::move(id), std::move(entry));
      return true;
    });
  });
  return read && seen.has_all(0b11);
}

}  // namespace

std::optional<RemediationGraph::Table> RemediationGraph::parse(std::string_view text,
                                                               const yaml::KeepGoing& keep_going) {
  RecordReader reader(text, keep_going);
  Table table;
  if (!reader.read_document([&] { return read_file(reader, table); })) return std::nullopt;
  return table;
}

RemediationGraph RemediationGraph::load_from_file(std::string_view path,
                                                  const yaml::KeepGoing& keep_going) {
  // Running out of memory makes the file invalid, like any other fault.
  try {
    const std::optional<std::string> text = read_regular_file(path);
    // An absent, unreadable or non-regular file leads here, as does an invalid text at the next
    // step.
    if (!text) return RemediationGraph();
    std::optional<Table> table = parse(*text, keep_going);
    if (!table) return RemediationGraph();
    return RemediationGraph(std::move(*table));
  } catch (const std::bad_alloc&) {
    return RemediationGraph();
  }
}

HealingDirective RemediationGraph::generate_healing_directive(std::string_view rule_id,
                                                              std::string_view default_name,
                                                              std::string_view severity,
                                                              std::string_view statute_ref) const {
  HealingDirective directive;
  directive.status = "BLOCKED_BY_TARVEX";
  directive.violation_id = rule_id;
  // An empty table, the usual result of a bad file, skips hashing the ID.
  const auto found = table_.empty() ? table_.end() : table_.find(rule_id);
  if (found != table_.end()) {
    directive.rule_name = found->second.name;
    directive.reroute_directive = trim_white_space(found->second.remediation);
  } else {
    directive.rule_name = default_name;
    // Reserves room for the 52-byte prefix, the ID and the period in one allocation; rule "R1"
    // yields "Sanitize and enforce structural boundaries for rule R1.".
    directive.reroute_directive.reserve(54 + rule_id.size());
    directive.reroute_directive.append("Sanitize and enforce structural boundaries for rule ");
    directive.reroute_directive.append(rule_id);
    directive.reroute_directive.push_back('.');
  }
  directive.severity = severity;
  directive.statutory_reference = statute_ref;
  return directive;
}

}  // namespace tarvex::engine
