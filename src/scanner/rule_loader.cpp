#include "scanner/rule_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <set>
#include <utility>

#include "common/regular_file.hpp"
#include "scanner/directory.hpp"
#include "yaml/yaml_records.hpp"

namespace tarvex::scanner {

namespace {

using yaml::ComplexKeys;
using yaml::RecordReader;
using yaml::SeenKeys;

// --- records ---

// The rule-file grammar. Without an explanation it only accepts or refuses;
// with one it also records each rule's line and the first reason for a
// refusal (built only on the failure path).
class DomainGrammar {
 public:
  DomainGrammar(RecordReader& reader, DomainExplanation* why) : reader_(reader), why_(why) {}

  bool domain(DomainFile& file) {
    SeenKeys seen;
    const std::size_t top = reader_.line();
    const bool read = reader_.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
      const std::size_t i = yaml::key_index(kDomainKeys, key);
      if (i == std::size(kDomainKeys)) return reader_.skip_value();
      if (!seen.first(i)) return note("key '" + std::string(key) + "' repeated");
      switch (i) {
        case 0: return text(kDomainKeys[i], file.namespace_);
        case 1: return text(kDomainKeys[i], file.version);
        default:
          return reader_.read_sequence([&] {
            const std::size_t line = reader_.line();
            if (why_ != nullptr) {
              why_->rule_lines.push_back(line);
              why_->rule_extras.emplace_back();
            }
            return rule(file.rules.emplace_back(), line);
          }) ||
                 note("'rules' must be a sequence of rules");
      }
    });
    if (!read) {
      return note("the top level must be a mapping with 'namespace', 'version' and 'rules'", top);
    }
    for (std::size_t k = 0; k < std::size(kDomainKeys); ++k) {
      if (seen.first(k)) return note("missing the key '" + std::string(kDomainKeys[k]) + "'", top);
    }
    return true;
  }

 private:
  static constexpr std::string_view kPrimitiveKeys[] = {"action", "object", "context",
                                                        "authority", "flow"};
  enum RuleKey : std::size_t {
    kId,
    kName,
    kCategory,
    kDescription,
    kSeverity,
    kRuntimePattern,
    kPrimitives,
  };
  static constexpr std::string_view kRuleKeys[] = {"id", "name", "category", "description",
                                                   "severity", "runtime_pattern", "primitives"};
  static constexpr std::string_view kDomainKeys[] = {"namespace", "version", "rules"};

  // Records `reason` (at `line`, else the reader's) unless a problem is
  // already noted; always false.
  bool note(std::string reason, std::size_t line = 0) {
    if (why_ != nullptr && !why_->problem) {
      why_->problem = RuleFileProblem{line ? line : reader_.line(), std::move(reason)};
    }
    return false;
  }

  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "'" + key.
  static std::string must_be_text(std::string_view key) {
    std::string reason(1, '\'');
    reason.append(key).append("' must be text");
    return reason;
  }
  bool text(std::string_view key, std::string& out) {
    return reader_.read_text(out) || note(must_be_text(key));
  }
  bool optional_text(std::string_view key, std::optional<std::string>& out) {
    return reader_.read_optional_text(out) || note(must_be_text(key));
  }

  bool primitive(RulePrimitive& primitive, bool& present) {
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

  // A key the grammar does not list: skipped, and with an explanation
  // noted with its value (the explanation's reading only).
  bool extra(std::string_view key) {
    if (why_ == nullptr || why_->rule_extras.empty()) return reader_.skip_value();
    scanner::ExtraKey found{std::string(key), reader_.line(), {}, false};
    if (!reader_.read_texts(found.values, found.shaped)) return false;
    why_->rule_extras.back().push_back(std::move(found));
    return true;
  }

  bool rule(TarvexRuleDefinition& rule, std::size_t line) {
    SeenKeys seen;
    const bool read = reader_.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
      const std::size_t i = yaml::key_index(kRuleKeys, key);
      if (i == std::size(kRuleKeys)) return extra(key);
      if (!seen.first(i)) return note("key '" + std::string(key) + "' repeated in a rule");
      // `key` is valid only until the value is read: name the key from the table.
      const std::string_view name = kRuleKeys[i];
      switch (i) {
        case kId: return text(name, rule.id);
        case kName: return text(name, rule.name);
        case kCategory: return optional_text(name, rule.category);
        case kDescription: return optional_text(name, rule.description);
        case kSeverity: return text(name, rule.severity);
        case kRuntimePattern: return optional_text(name, rule.runtime_pattern);
        default: {
          RulePrimitive found;
          bool present = false;
          if (!primitive(found, present)) return false;
          if (present) rule.primitives = std::move(found);
          return true;
        }
      }
    });
    if (!read) return note("a rule must be a mapping", line);
    for (const RuleKey k : {kId, kName, kSeverity}) {
      if (!seen.first(k)) continue;  // seen before: present
      return note("rule is missing the key '" + std::string(kRuleKeys[k]) + "'", line);
    }
    return true;
  }

  RecordReader& reader_;
  DomainExplanation* why_;
};

// Why a document that the grammar never refused still failed: a syntax
// error, no document, a second document or the reader's own limits.
RuleFileProblem document_problem(RecordReader& reader, bool saw_root) {
  const std::string syntax = reader.syntax_error();
  if (!syntax.empty()) {
    RuleFileProblem problem{0, "YAML error: " + syntax};
    // libyaml's own line is in the message; keep it as the problem's line.
    const std::size_t at = syntax.rfind("(line ");
    if (at != std::string::npos) problem.line = std::stoul(syntax.substr(at + 6));
    return problem;
  }
  if (reader.line() == 0 || !saw_root) {
    return {0, "empty file: a rule file holds one YAML document"};
  }
  return {reader.line(),
          "a second YAML document, or a document beyond the reader's limits (aliases, nesting "
          "or size)"};
}

// --- the walk ---

// The rule walk follows links to directories (cycles end at directories
// already entered).
constexpr bool kFollowLinks = true;

struct Entry {
  std::string name;
  EntryType type;
};

// A directory's identity for cycle detection.
struct DirectoryId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirectoryId&) const = default;
};

DirectoryId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The entries of the directory open as `fd`. The listing runs on a
// duplicate, so `fd` stays open for the caller.
std::optional<std::vector<Entry>> list_entries(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  std::vector<Entry> entries;
  // A read error ends the listing; the entries read so far are kept.
  if (!list_directory(std::move(copy), [&entries](std::string_view name, EntryType type) {
        entries.push_back({std::string(name), type});
      })) {
    return std::nullopt;
  }
  return entries;
}

// Reads one rule file into `table`; false when keep_going() stopped it.
bool load_rule_file(int dir_fd, const std::string& name, FileCheck check, RuleTable& table,
                    const yaml::KeepGoing& keep_going) {
  std::optional<std::string> text;
  try {
    text = read_regular_file_at(dir_fd, name, check);
  } catch (const std::bad_alloc&) {
    return true;  // too large to hold: an invalid file
  }
  if (!text) return true;
  bool cancelled = false;
  std::optional<DomainFile> file = parse_domain_file(*text, keep_going, &cancelled);
  if (cancelled) return false;
  if (!file) return true;
  for (TarvexRuleDefinition& rule : file->rules) {
    std::string id = rule.id;
    table.insert_or_assign(std::move(id), std::move(rule));
  }
  return true;
}

// Depth-first walk by names relative to open directories, so that neither
// the depth nor the length of the path matters; at most kMaxHeldDirectories
// directory descriptors are open, plus one while a directory is listed or a
// file read.
class Walk {
 public:
  Walk(RuleTable& table, const yaml::KeepGoing& keep_going)
      : table_(table), keep_going_(keep_going) {}

  bool stopped() const noexcept { return stopped_; }

  void run(std::string root) {
    root_ = std::move(root);
    UniqueFd fd = open_directory(AT_FDCWD, root_.c_str(), kFollowLinks);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::optional<std::vector<Entry>> entries = list_entries(fd.get());
    if (!entries) return;
    visited_.insert(id_of(st));
    push({std::string(), id_of(st), std::move(fd), std::move(*entries)});
    std::size_t steps = 0;
    while (!stack_.empty() && !stopped_) {
      step();
      if (keep_going_ && ++steps % 256 == 0 && !keep_going_()) stopped_ = true;
    }
  }

 private:
  struct Frame {
    std::string name;  // below the parent frame; empty for the root
    DirectoryId id;
    UniqueFd fd;  // empty while closed to stay under the limit
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  void step() {
    Frame& frame = stack_.back();
    if (frame.next == frame.entries.size()) {
      if (frame.fd) --open_;
      stack_.pop_back();
      return;
    }
    const Entry entry = std::move(frame.entries[frame.next++]);
    const bool rule_file = has_rule_file_extension(entry.name);
    // What the listing already tells us saves a stat() on most entries: only
    // directories, links and unknown types may lead further.
    if (!rule_file && entry.type != EntryType::directory && entry.type != EntryType::link &&
        entry.type != EntryType::unknown) {
      return;
    }
    const int parent = directory_fd(stack_.size() - 1);
    if (parent < 0) {  // moved or removed since it was listed: nothing more to find there
      stack_.back().next = stack_.back().entries.size();
      return;
    }
    if (entry.type == EntryType::regular) {  // a rule file, and not a link
      if (!load_rule_file(parent, entry.name, FileCheck::kCheckedByCaller, table_, keep_going_)) {
        stopped_ = true;
      }
      return;
    }
    struct stat st;
    if (::fstatat(parent, entry.name.c_str(), &st, 0) != 0) return;  // a broken link, or gone
    if (S_ISDIR(st.st_mode)) {
      if (!visited_.insert(id_of(st)).second) return;
      UniqueFd child = open_directory(parent, entry.name.c_str(), kFollowLinks);
      struct stat opened;
      if (!child || ::fstat(child.get(), &opened) != 0 || id_of(opened) != id_of(st)) return;
      std::optional<std::vector<Entry>> entries = list_entries(child.get());
      if (entries) push({entry.name, id_of(st), std::move(child), std::move(*entries)});
      return;
    }
    if (rule_file && S_ISREG(st.st_mode) &&
        !load_rule_file(parent, entry.name, FileCheck::kCheckedByCaller, table_, keep_going_)) {
      stopped_ = true;
    }
  }

  void push(Frame frame) {
    stack_.push_back(std::move(frame));
    ++open_;
    close_shallowest();
  }

  // The descriptor of frame `depth`, reopened from its nearest open ancestor
  // (or from the root's path) when it was closed; -1 when the directory found
  // there is no longer the one listed.
  int directory_fd(std::size_t depth) {
    if (stack_[depth].fd) return stack_[depth].fd.get();
    std::size_t from = depth;
    while (from > 0 && !stack_[from - 1].fd) --from;
    for (std::size_t k = from; k <= depth; ++k) {
      const int at = k == 0 ? AT_FDCWD : stack_[k - 1].fd.get();
      const char* name = k == 0 ? root_.c_str() : stack_[k].name.c_str();
      UniqueFd fd = open_directory(at, name, kFollowLinks);
      struct stat st;
      if (!fd || ::fstat(fd.get(), &st) != 0 || id_of(st) != stack_[k].id) return -1;
      stack_[k].fd = std::move(fd);
      ++open_;
      lowest_open_ = std::min(lowest_open_, k);
      close_shallowest();  // as we go: the chain may be far longer than the limit
    }
    return stack_[depth].fd.get();
  }

  // Closes the shallowest descriptors beyond the limit; the deepest frames,
  // which the walk needs next, stay open.
  void close_shallowest() {
    while (open_ > kMaxHeldDirectories) {
      while (!stack_[lowest_open_].fd) ++lowest_open_;
      stack_[lowest_open_].fd.reset();
      --open_;
    }
  }

  RuleTable& table_;
  const yaml::KeepGoing& keep_going_;
  bool stopped_ = false;
  std::string root_;
  std::vector<Frame> stack_;
  std::set<DirectoryId> visited_;
  std::size_t open_ = 0;         // frames holding a descriptor
  std::size_t lowest_open_ = 0;  // no frame below this one holds a descriptor
};

}  // namespace

std::optional<DomainFile> parse_domain_file(std::string_view text,
                                            const yaml::KeepGoing& keep_going, bool* cancelled,
                                            DomainExplanation* why) {
  RecordReader reader(text, keep_going);
  DomainGrammar grammar(reader, why);
  DomainFile file;
  bool saw_root = false;
  const bool valid = reader.read_document([&] {
    saw_root = true;
    return grammar.domain(file);
  });
  if (cancelled != nullptr) *cancelled = reader.cancelled();
  if (valid) return file;
  if (why != nullptr) {
    why->rule_lines.clear();
    // A syntax error explains whatever the grammar noted after it.
    if (!why->problem || !reader.syntax_error().empty()) {
      why->problem = document_problem(reader, saw_root);
    }
  }
  return std::nullopt;
}

bool has_rule_file_extension(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "tarvex";
}

bool RuleLoader::scan_directory_rules(std::string_view dir, RuleTable& table,
                                      const yaml::KeepGoing& keep_going) {
  if (dir.find('\0') != std::string_view::npos) return true;
  Walk walk(table, keep_going);
  walk.run(std::string(dir));
  return !walk.stopped();
}

}  // namespace tarvex::scanner
