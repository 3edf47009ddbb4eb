// Governance rule files: the `.tarvex` record format and the directory loader.
// Why scanner/: the engine names it scanner::rule_loader, and its walk shares the file walk's.
//
// A rule file is one YAML document read as a DomainFile (see
// yaml/yaml_records.hpp for the reading rules shared with the mitigation
// file). parse_domain_file() turns a file's text into records, or nothing
// when the file is invalid in any way: validity is all or nothing.
//
// RuleLoader::scan_directory_rules(dir, table) walks `dir` depth-first in the
// order the system lists entries, following symbolic links to directories.
// Each directory is entered once, identified by device and inode, so link
// cycles end and every rule file reachable without revisiting a directory is
// read once. The walk opens entries by name relative to their directory's
// descriptor, so neither depth nor path length limits it, and keeps at most
// kMaxHeldDirectories (sixteen) directory descriptors open, plus one while
// listing a directory or reading a file: a directory whose descriptor was
// closed is reopened from its nearest open ancestor, and skipped if what is
// found there is no longer the directory listed. Files named "<stem>.tarvex"
// are read when they are regular files (FIFOs, sockets and devices are never
// read); each rule of a valid file is inserted into the table under its ID,
// replacing an earlier definition. Nothing fails: unreadable entries and
// invalid files (a file too large to hold in memory among them) are skipped.
// A keep_going() check, when given, is asked between entries and during long
// reads; false stops the walk, and scan_directory_rules() then returns false.
// A `dir` holding a NUL byte names nothing.
//
// The source-tree scan walks differently (in parallel, never through links):
// see scanner/walker.hpp, and scanner/directory.hpp for what the two share.
//
// Thread safety: no shared state; the table belongs to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "yaml/yaml_records.hpp"

namespace tarvex::scanner {

// A structured condition; every key optional.
struct RulePrimitive {
  std::optional<std::string> action;
  std::optional<std::string> object;
  std::optional<std::string> context;
  std::optional<std::string> authority;
  std::optional<std::string> flow;
};

// One element of a rule file's "rules".
struct TarvexRuleDefinition {
  std::string id;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::string severity;
  std::optional<std::string> runtime_pattern;  // stored, never compiled
  std::optional<RulePrimitive> primitives;
};

// A whole rule file.
struct DomainFile {
  std::string namespace_;  // "namespace"
  std::string version;
  std::vector<TarvexRuleDefinition> rules;
};

// Rule ID -> definition; iteration order carries no meaning.
using RuleTable = std::unordered_map<std::string, TarvexRuleDefinition>;

// Why a rule file is invalid, and where.
struct RuleFileProblem {
  std::size_t line = 0;  // 1-based; 0 when the problem has no place (an empty file)
  std::string reason;
};

// A key of a rule that the engine's grammar does not list (the loader
// ignores it): its value as texts when it is a text or a list of texts.
struct ExtraKey {
  std::string key;
  std::size_t line = 0;             // 1-based line of the key
  std::vector<std::string> values;  // a text gives one; empty when not shaped
  bool shaped = false;              // a text or a sequence of texts
};

// What a reading can tell beyond the records, for `tarvex rules check`.
struct DomainExplanation {
  std::vector<std::size_t> rule_lines;     // where each rule's mapping starts, in file order
  std::optional<RuleFileProblem> problem;  // the first reason, when the file is invalid
  // Per rule, in file order: its keys that the grammar does not list, in
  // document order (the detection layer's optional keys among them).
  std::vector<std::vector<ExtraKey>> rule_extras;
};

// The records of one rule file's text, or nullopt when the file is invalid
// (or keep_going() stopped the reading: `*cancelled` tells which). With
// `why`, the same reading also notes where each rule stands and, for an
// invalid file, the first problem met: one grammar serves the loader and
// the checker, so they cannot disagree.
[[nodiscard]] std::optional<DomainFile> parse_domain_file(std::string_view text,
                                                          const yaml::KeepGoing& keep_going = {},
                                                          bool* cancelled = nullptr,
                                                          DomainExplanation* why = nullptr);

// True when `name` has the extension "tarvex": the part after its last dot,
// where a name whose last dot is its first character has no extension.
[[nodiscard]] bool has_rule_file_extension(std::string_view name) noexcept;

class RuleLoader {
 public:
  // Fills `table` from every rule file below `dir`; never fails. False when
  // keep_going() stopped it.
  static bool scan_directory_rules(std::string_view dir, RuleTable& table,
                                   const yaml::KeepGoing& keep_going = {});
};

}  // namespace tarvex::scanner
