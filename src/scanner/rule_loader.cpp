#include "scanner/rule_loader.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "common/regular_file.hpp"
#include "common/yaml_records.hpp"

namespace tarvex::scanner {

namespace {

using yaml::ComplexKeys;
using yaml::RecordReader;
using yaml::SeenKeys;

// --- records ---

constexpr std::string_view kPrimitiveKeys[] = {"action", "object", "context", "authority", "flow"};

bool read_primitive(RecordReader& reader, RulePrimitive& primitive, bool& present) {
  SeenKeys seen;
  std::optional<std::string>* const fields[] = {&primitive.action, &primitive.object,
                                                &primitive.context, &primitive.authority,
                                                &primitive.flow};
  return reader.read_optional_mapping(present, [&](std::string_view key) {
    const std::size_t i = yaml::key_index(kPrimitiveKeys, key);
    if (i == std::size(kPrimitiveKeys)) return reader.skip_value();
    return seen.first(i) && reader.read_optional_text(*fields[i]);
  });
}

enum RuleKey : std::size_t {
  kId, kName, kCategory, kDescription, kSeverity, kRuntimePattern, kPrimitives,
};
constexpr std::string_view kRuleKeys[] = {"id",       "name",           "category",  "description",
                                          "severity", "runtime_pattern", "primitives"};
constexpr std::uint32_t kRequiredRuleKeys = 1u << kId | 1u << kName | 1u << kSeverity;

bool read_rule(RecordReader& reader, TarvexRuleDefinition& rule) {
  SeenKeys seen;
  const bool read = reader.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
    const std::size_t i = yaml::key_index(kRuleKeys, key);
    if (i == std::size(kRuleKeys)) return reader.skip_value();
    if (!seen.first(i)) return false;
    switch (i) {
      case kId: return reader.read_text(rule.id);
      case kName: return reader.read_text(rule.name);
      case kCategory: return reader.read_optional_text(rule.category);
      case kDescription: return reader.read_optional_text(rule.description);
      case kSeverity: return reader.read_text(rule.severity);
      case kRuntimePattern: return reader.read_optional_text(rule.runtime_pattern);
      default: {
        RulePrimitive primitive;
        bool present = false;
        if (!read_primitive(reader, primitive, present)) return false;
        if (present) rule.primitives = std::move(primitive);
        return true;
      }
    }
  });
  return read && seen.has_all(kRequiredRuleKeys);
}

constexpr std::string_view kDomainKeys[] = {"namespace", "version", "rules"};

bool read_domain(RecordReader& reader, DomainFile& file) {
  SeenKeys seen;
  const bool read = reader.read_mapping(ComplexKeys::kSkip, [&](std::string_view key) {
    const std::size_t i = yaml::key_index(kDomainKeys, key);
    if (i == std::size(kDomainKeys)) return reader.skip_value();
    if (!seen.first(i)) return false;
    switch (i) {
      case 0: return reader.read_text(file.namespace_);
      case 1: return reader.read_text(file.version);
      default:
        return reader.read_sequence([&] { return read_rule(reader, file.rules.emplace_back()); });
    }
  });
  return read && seen.has_all(0b111);
}

// --- the walk ---

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// The entries of `path` other than "." and "..", with the handle closed again.
std::optional<std::vector<Entry>> list_directory(const std::string& path) {
  struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<Entry> entries;
  // A read error ends the listing; the entries read so far are kept.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
#ifdef DT_UNKNOWN
    entries.push_back({std::string(name), entry->d_type});
#else
    entries.push_back({std::string(name), 0});
#endif
  }
  return entries;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// A directory's identity for cycle detection.
using DirectoryId = std::pair<dev_t, ino_t>;

void load_rule_file(const std::string& path, FileCheck check, RuleTable& table) {
  const std::optional<std::string> text = read_regular_file(path, check);
  if (!text) return;
  std::optional<DomainFile> file = parse_domain_file(*text);
  if (!file) return;
  for (TarvexRuleDefinition& rule : file->rules) {
    std::string id = rule.id;
    table.insert_or_assign(std::move(id), std::move(rule));
  }
}

}  // namespace

std::optional<DomainFile> parse_domain_file(std::string_view text) {
  RecordReader reader(text);
  DomainFile file;
  if (!reader.read_document([&] { return read_domain(reader, file); })) return std::nullopt;
  return file;
}

bool has_rule_file_extension(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "tarvex";
}

void RuleLoader::scan_directory_rules(std::string_view dir, RuleTable& table) {
  if (dir.find('\0') != std::string_view::npos) return;
  std::string root(dir);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::set<DirectoryId> visited{{st.st_dev, st.st_ino}};

  struct Frame {
    std::string path;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::optional<std::vector<Entry>> entries = list_directory(root);
  if (!entries) return;
  stack.push_back({std::move(root), std::move(*entries)});

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    const bool rule_file = has_rule_file_extension(entry.name);
#ifdef DT_UNKNOWN
    // What readdir already tells us saves a stat() on most entries: only
    // directories, links and unknown types may lead further.
    if (!rule_file && entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN) {
      continue;
    }
#endif
    std::string path = join(frame.path, entry.name);
#ifdef DT_UNKNOWN
    if (entry.type == DT_REG) {  // a rule file, and not a link: no stat() needed
      load_rule_file(path, FileCheck::kListedRegular, table);
      continue;
    }
#endif
    if (::stat(path.c_str(), &st) != 0) continue;  // a broken link or a vanished entry
    if (S_ISDIR(st.st_mode)) {
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      entries = list_directory(path);
      if (entries) stack.push_back({std::move(path), std::move(*entries)});  // frame is now stale
      continue;
    }
    if (rule_file && S_ISREG(st.st_mode)) load_rule_file(path, FileCheck::kStat, table);
  }
}

}  // namespace tarvex::scanner
