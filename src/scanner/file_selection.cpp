/*
 * Selects the files a scan reads from a source tree. Gitignore-style globs are compiled into
 * tokens and matched by backtracking, and ignore-file lines are parsed into rules bound to the
 * directory holding them. A tree walk lists each directory, layers its .gitignore and .ignore
 * rules over its parent's, and keeps each regular file that is not ignored, excluded or filtered
 * out. Given a task group, each subdirectory runs as a task writing only its own Node, so tasks
 * share just atomic counters and the rule chain. finish() then flattens the Node tree depth first,
 * so it needs every task to be done.
 */
#include "scanner/file_selection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <array>
#include <cctype>
#include <iterator>
#include <utility>

namespace tarvex::scanner {

// --- globs ---

bool IgnoreGlob::Class::matches(unsigned char c) const {
  // A hit from any range or any named-class test counts, and negation flips the final answer:
  // "[!a-c]" matches 'd' (no hit, negated gives true) and rejects 'b'.
  bool hit = false;
  for (const auto& [low, high] : ranges) {
    if (c >= low && c <= high) {
      hit = true;
      break;
    }
  }
  if (!hit) {
    for (int (*test)(int) : named) {
      if (test(c) != 0) {
        hit = true;
        break;
      }
    }
  }
  return hit != negated;
}

namespace {

int (*named_class(std::string_view name))(int) {
  // Each test takes the unsigned char value that Class::matches passes, which keeps the argument
  // in the range the <cctype> functions accept.
  static constexpr std::pair<std::string_view, int (*)(int)> kNames[] = {
      {"alnum", [](int c) { return std::isalnum(c); }},
      {"alpha", [](int c) { return std::isalpha(c); }},
      {"blank", [](int c) { return std::isblank(c); }},
      {"cntrl", [](int c) { return std::iscntrl(c); }},
      {"digit", [](int c) { return std::isdigit(c); }},
      {"graph", [](int c) { return std::isgraph(c); }},
      {"lower", [](int c) { return std::islower(c); }},
      {"print", [](int c) { return std::isprint(c); }},
      {"punct", [](int c) { return std::ispunct(c); }},
      {"space", [](int c) { return std::isspace(c); }},
      {"upper", [](int c) { return std::isupper(c); }},
      {"xdigit", [](int c) { return std::isxdigit(c); }},
  };
  for (const auto& [known, test] : kNames) {
    if (known == name) return test;
  }
  return [](int) { return 0; };  // an unknown class name matches nothing
}

// Where the class opening at glob[open] ends (the index of its ']'), or npos
// when it never closes (the '[' is then an ordinary character).
std::size_t class_end(std::string_view glob, std::size_t open) {
  // A '!' or '^' right after '[' negates, and a ']' right after that is a member rather than the
  // end, so "[]a]" holds ']' and 'a'. A backslash skips the escaped character, and "[:" jumps past
  // its ":]" so a ']' inside a named class does not close the set.
  std::size_t j = open + 1;
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
  if (j < glob.size() && glob[j] == ']') ++j;
  while (j < glob.size() && glob[j] != ']') {
    if (glob[j] == '\\') {
      j += 2;
    } else if (glob[j] == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
      const std::size_t close = glob.find(":]", j + 2);
      j = close == glob.npos ? j + 1 : close + 2;
    } else {
      ++j;
    }
  }
  // j can step past the end after a trailing backslash (j += 2), which also gives npos.
  return j < glob.size() ? j : glob.npos;
}

}  // namespace

IgnoreGlob::IgnoreGlob(std::string_view glob) {
  const std::size_t n = glob.size();
  // Compiles the glob in one pass; each branch leaves i on the last character its token consumed,
  // since the loop then adds one.
  for (std::size_t i = 0; i < n; ++i) {
    const char c = glob[i];
    if (c == '*') {
      if (i + 1 < n && glob[i + 1] == '*') {
        const bool at_start = i == 0 || glob[i - 1] == '/';
        if (at_start && i + 2 < n && glob[i + 2] == '/') {
          tokens_.push_back({Op::kAnyDirs});  // "**/": zero or more directories
          i += 2;
          continue;
        }
        if (at_start && i + 2 == n) {
          tokens_.push_back({Op::kAll});  // trailing "/**": everything inside
          ++i;
          continue;
        }
        ++i;  // otherwise two ordinary stars
      }
      tokens_.push_back({Op::kStar});
    } else if (c == '?') {
      tokens_.push_back({Op::kOne});
    } else if (c == '[' && class_end(glob, i) != glob.npos) {
      const std::size_t end = class_end(glob, i);
      // The body excludes both brackets; a leading '!' or '^' sets negation before any member is
      // read.
      std::string_view body = glob.substr(i + 1, end - i - 1);
      Class set;
      std::size_t k = 0;
      if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
        set.negated = true;
        k = 1;
      }
      // Reads one member, taking "\x" as a literal x; a backslash that is the body's last
      // character is itself the member.
      auto next_char = [&](std::size_t& at) {
        if (body[at] == '\\' && at + 1 < body.size()) {
          at += 2;
          return static_cast<unsigned char>(body[at - 1]);
        }
        return static_cast<unsigned char>(body[at++]);
      };
      while (k < body.size()) {
        // An unclosed "[:" falls through, and its '[' is read as a plain member.
        if (body.substr(k, 2) == "[:") {
          const std::size_t close = body.find(":]", k + 2);
          if (close != body.npos) {
            set.named.push_back(named_class(body.substr(k + 2, close - k - 2)));
            k = close + 2;
            continue;
          }
        }
        const unsigned char low = next_char(k);
        // A '-' forms a range only when a character follows it: "[a-c]" adds ('a','c'), while
        // "[a-]" holds 'a' and '-' as single members.
        if (k + 1 < body.size() && body[k] == '-') {
          ++k;
          const unsigned char high = next_char(k);
          set.ranges.emplace_back(low, high);
        } else {
          set.ranges.emplace_back(low, low);
        }
      }
      // The token carries the class index; the class itself lives in classes_.
      tokens_.push_back({Op::kClass, 0, static_cast<std::uint32_t>(classes_.size())});
      classes_.push_back(std::move(set));
      i = end;
    } else if (c == '\\' && i + 1 < n) {
      tokens_.push_back({Op::kLiteral, glob[++i]});
    } else {
      tokens_.push_back({Op::kLiteral, c});
    }
  }
}

bool IgnoreGlob::matches(std::string_view text) const { return match_from(0, text, 0); }

// Backtracking over the tokens: a star tries each length up to the next
// slash, "**/" each directory boundary; literals fail at the first
// differing byte, so the common patterns cost a few comparisons.
bool IgnoreGlob::match_from(std::size_t token, std::string_view text, std::size_t at) const {
  const std::size_t n = text.size();
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    switch (t.op) {
      case Op::kLiteral:
        if (at >= n || text[at] != t.literal) return false;
        ++at;
        break;
      case Op::kOne:
        // '?' and classes never match '/', so they stay within one path component.
        if (at >= n || text[at] == '/') return false;
        ++at;
        break;
      case Op::kClass:
        if (at >= n || text[at] == '/' ||
            !classes_[t.set].matches(static_cast<unsigned char>(text[at]))) {
          return false;
        }
        ++at;
        break;
      case Op::kStar: {
        std::size_t end = text.find('/', at);
        if (end == text.npos) end = n;
        // As the last token, a star succeeds only if no slash remains, so "*" matches "a.txt" but
        // not "a/b.txt".
        if (token + 1 == tokens_.size()) return end == n;
        // Otherwise every split from zero characters up to the next slash is tried, shortest
        // first.
        for (std::size_t k = at; k <= end; ++k) {
          if (match_from(token + 1, text, k)) return true;
        }
        return false;
      }
      case Op::kAnyDirs:
        if (match_from(token + 1, text, at)) return true;
        for (std::size_t k = text.find('/', at); k != text.npos; k = text.find('/', k + 1)) {
          if (match_from(token + 1, text, k + 1)) return true;
        }
        return false;
      case Op::kAll:
        return true;
    }
  }
  // All tokens were consumed, so the match holds only if the text was consumed too.
  return at == n;
}

// --- rules ---

bool IgnoreRule::matches(std::string_view path) const {
  // A rule from a nested ignore file applies only below its base: with base "src", the path
  // "src/a/b.o" leaves "a/b.o" to match, and "src" itself or "srcx/a" fail.
  if (!base.empty()) {
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
      return false;
    }
    path.remove_prefix(base.size() + 1);
  }
  // An unanchored glob is tested on the last component only, so "*.o" covers "a/b.o" at any depth.
  if (!anchored) {
    const std::size_t slash = path.rfind('/');
    if (slash != path.npos) path.remove_prefix(slash + 1);
  }
  return glob.matches(path);
}

std::optional<IgnoreRule> parse_ignore_line(std::string_view line, std::string_view base) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Blank lines and '#' comments give no rule.
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Trailing spaces are dropped unless escaped.
  while (!line.empty() && line.back() == ' ' && !line.ends_with("\\ ")) line.remove_suffix(1);
  // Only the first '!' negates; "\!" and "\#" drop the backslash so that the glob starts with a
  // literal '!' or '#'.
  const bool negated = line.starts_with('!');
  if (negated) {
    line.remove_prefix(1);
  } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  }
  // A trailing slash makes the rule apply to directories only and is stripped; a line made only of
  // slashes gives no rule.
  const bool directory_only = line.ends_with('/');
  while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  // A slash left in the line, leading or inside, anchors the glob to the base: "/build" and "a/b"
  // are anchored, while "build" is not.
  const bool anchored = line.find('/') != line.npos;
  while (!line.empty() && line.front() == '/') line.remove_prefix(1);
  return IgnoreRule{IgnoreGlob(line), std::string(base), negated, directory_only, anchored};
}

std::vector<IgnoreRule> parse_ignore_text(std::string_view text, std::string_view base) {
  std::vector<IgnoreRule> rules;
  while (true) {
    // Splits on '\n' (parse_ignore_line strips any '\r'). The piece after the last newline is
    // parsed too; after a final '\n' that piece is empty and gives no rule.
    const std::size_t end = text.find('\n');
    if (std::optional<IgnoreRule> rule = parse_ignore_line(text.substr(0, end), base)) {
      rules.push_back(std::move(*rule));
    }
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return rules;
}

bool any_glob_matches(const std::vector<IgnoreRule>& globs, std::string_view path, bool is_dir) {
  // For include and exclude lists any matching rule counts and negated is not consulted, unlike
  // the ignore chain; directory-only rules are passed over for files.
  return std::any_of(globs.begin(), globs.end(), [&](const IgnoreRule& rule) {
    return (!rule.directory_only || is_dir) && rule.matches(path);
  });
}

bool SelectOptions::is_default_text_name(std::string_view name) const {
  // Folds ASCII case only, then accepts listed names, names starting ".env." or ending ".env", or
  // a listed extension after the last dot. A dot at position 0 is no extension, so ".bashrc" is
  // tested only as a whole name.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (text_names.contains(lower) || lower.starts_with(".env.") || lower.ends_with(".env")) {
    return true;
  }
  const std::size_t dot = lower.rfind('.');
  return dot != lower.npos && dot > 0 && text_extensions.contains(lower.substr(dot + 1));
}

// --- the walk ---

namespace {

// Directories with these names are skipped without counting any skip reason.
constexpr std::array<std::string_view, 6> kVcsDirectories = {".git", ".hg", ".svn",
                                                             ".bzr", "_darcs", "CVS"};
constexpr std::array<std::string_view, 2> kIgnoreFiles = {".gitignore", ".ignore"};

enum class Kind : std::uint8_t { kDirectory,
                                 kFile,
                                 kLink,
                                 kOther };

struct Entry {
  std::string name;
  Kind kind;
};

std::string join(std::string_view directory, std::string_view name) {
  std::string out(directory);
  // Adds a slash only when the directory lacks one, so "/" joined with "a" gives "/a".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// A descriptor for a directory, opened one component at a time when its
// path is too long for the system; -1 on failure.
int open_directory(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Short paths open directly; longer ones descend from "/" or "." one openat per component,
  // closing each parent once the next is opened.
  if (path.size() < kPathLimit) return ::open(path.c_str(), kFlags);
  int fd = ::open(path.starts_with('/') ? "/" : ".", kFlags);
  std::string_view rest(path);
  while (fd >= 0 && !rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash == rest.npos ? rest.size() : slash + 1);
    // Empty and "." components, from doubled slashes or "./", are passed over.
    if (part.empty() || part == ".") continue;
    // O_NOFOLLOW on every component makes a symbolic link anywhere along a long path fail the
    // open.
    const int next = ::openat(fd, part.c_str(), kFlags | O_NOFOLLOW);
    ::close(fd);
    fd = next;
  }
  return fd;
}

std::optional<std::string> read_regular_file_at(int directory, const char* name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and fstat then admits only regular files. A
  // read error discards what was read, so the result is all of the file or nullopt.
  const int fd = ::openat(directory, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    out.emplace();
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        out.reset();
        break;
      }
      if (got == 0) break;
      out->append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return out;
}

// The entries of an open directory (which it closes), sorted by name, and
// the text of its ignore files when `ignore_files` is set (read before the
// directory is closed, and only when listed); nullopt when it cannot be listed.
struct Listing {
  std::vector<Entry> entries;
  std::vector<std::string> ignore_texts;
};

std::optional<Listing> list_directory(int fd, bool ignore_files) {
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  Listing out;
  std::vector<Entry>& entries = out.entries;
  // Ignore files are only noted during the listing and read afterwards through the same stream's
  // descriptor, so their text comes from the directory that was listed.
  bool has_ignore_file[kIgnoreFiles.size()] = {};
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    for (std::size_t k = 0; k < kIgnoreFiles.size(); ++k) {
      if (name == kIgnoreFiles[k]) has_ignore_file[k] = true;
    }
    Kind kind = Kind::kOther;
    unsigned char type = item->d_type;
    // When the file system gives no type, fstatat without following links decides; an entry that
    // cannot be stat'ed, say one removed meanwhile, is dropped.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(stream), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISREG(info.st_mode) ? DT_REG
             : S_ISLNK(info.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
    }
    // Anything other than a directory, regular file or link stays kOther, which the walk skips
    // without counting.
    if (type == DT_DIR) kind = Kind::kDirectory;
    if (type == DT_REG) kind = Kind::kFile;
    if (type == DT_LNK) kind = Kind::kLink;
    entries.push_back({std::string(name), kind});
  }
  // .gitignore text is stored before .ignore text, so .ignore rules come later and, since later
  // rules win, take precedence.
  for (std::size_t k = 0; ignore_files && k < kIgnoreFiles.size(); ++k) {
    if (!has_ignore_file[k]) continue;
    if (std::optional<std::string> text =
            read_regular_file_at(::dirfd(stream), std::string(kIgnoreFiles[k]).c_str())) {
      out.ignore_texts.push_back(std::move(*text));
    }
  }
  ::closedir(stream);
  // Sorting by byte order makes the walk's output independent of the order the system lists
  // entries.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The ignore rules in force in a directory: its own ignore files' rules,
// then its parent's chain (lower precedence).
struct RuleChain {
  std::shared_ptr<const RuleChain> parent;
  std::vector<IgnoreRule> own;
};

bool chain_ignored(const RuleChain* chain, std::string_view path, bool is_dir) {
  // The last matching rule decides: the innermost directory's rules are searched first, each list
  // from last to first, and a negated match re-includes the path; no match anywhere means not
  // ignored.
  for (; chain != nullptr; chain = chain->parent.get()) {
    for (auto rule = chain->own.rbegin(); rule != chain->own.rend(); ++rule) {
      if (rule->directory_only && !is_dir) continue;
      if (rule->matches(path)) return !rule->negated;
    }
  }
  return false;
}

// What one directory contributes, in walk order; children in name order.
struct Node {
  // files and ids are parallel vectors; deep_files holds (directory, name) pairs for paths too
  // long to join.
  std::vector<std::string> files;
  std::vector<std::size_t> ids;
  std::vector<std::pair<std::string, std::string>> deep_files;
  // Each child is filled by its own task, which writes only that Node.
  std::vector<std::unique_ptr<Node>> children;
};

}  // namespace

struct TreeWalk::State {
  State(const SelectOptions& walk_options, OnSelectedFile hook, std::string start)
      : options(walk_options), on_file(std::move(hook)), root(std::move(start)) {}

  // Held by reference, so the options must outlive the walk.
  const SelectOptions& options;
  OnSelectedFile on_file;
  std::string root;
  Node top;
  // Ids are given in the order files are kept, which with tasks follows scheduling rather than the
  // flattened order.
  std::atomic<std::size_t> next_id{0};
  // One counter per SkipReason, indexed by the reason's value.
  std::atomic<std::uint64_t> skipped[std::size(kSkipReasons)] = {};

  void skip(SkipReason reason) {
    skipped[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }

  bool is_ignored(const RuleChain* chain, const std::string& relative, bool is_dir) const {
    // Without any ignore files the chain is null and nothing is ignored; rule bases carry
    // options.prefix, so the tested path is prefixed the same way.
    if (chain == nullptr) return false;
    return chain_ignored(chain, options.prefix + relative, is_dir);
  }

  void keep(Node& node, const std::string& directory, const std::string& name) {
    std::string full = join(directory, name);
    // Paths at or over kPathLimit go to deep_files as a pair, with no id and no on_file call.
    if (full.size() >= kPathLimit) {
      node.deep_files.emplace_back(directory, name);
      return;
    }
    const std::size_t id = next_id.fetch_add(1, std::memory_order_relaxed);
    node.files.push_back(std::move(full));
    node.ids.push_back(id);
    // on_file runs on whichever task kept the file, so calls may be concurrent.
    if (on_file) on_file(node.files.back(), id);
  }

  void visit(const std::string& path, const std::string& relative,
             std::shared_ptr<const RuleChain> chain, Node& node, tbb::task_group* group) {
    const int fd = open_directory(path);
    if (fd < 0) {
      skip(SkipReason::kUnreadableDirectory);
      return;
    }
    std::optional<Listing> listing = list_directory(fd, options.use_ignore_files);
    if (!listing) {
      skip(SkipReason::kUnreadableDirectory);
      return;
    }
    // A directory with ignore files gets a new chain link whose parent is the chain passed in;
    // otherwise the parent's chain is shared unchanged.
    if (!listing->ignore_texts.empty()) {
      std::string base = options.prefix + relative;
      while (base.ends_with('/')) base.pop_back();
      auto here = std::make_shared<RuleChain>();
      here->parent = std::move(chain);
      for (const std::string& text : listing->ignore_texts) {
        std::vector<IgnoreRule> more = parse_ignore_text(text, base);
        std::move(more.begin(), more.end(), std::back_inserter(here->own));
      }
      chain = std::move(here);
    }
    std::vector<std::pair<std::string, std::string>> subdirectories;
    for (const Entry& entry : listing->entries) {
      // child is the path relative to the root, the form that rules and globs test.
      std::string child = relative.empty() ? entry.name : relative + '/' + entry.name;
      if (entry.kind == Kind::kDirectory) {
        if (std::find(kVcsDirectories.begin(), kVcsDirectories.end(), entry.name) !=
            kVcsDirectories.end()) {
          continue;
        }
        // Ignore rules are checked before excludes, so each skipped entry is counted under exactly
        // one reason.
        if (is_ignored(chain.get(), child, true)) {
          skip(SkipReason::kIgnored);
        } else if (any_glob_matches(options.excludes, child, true)) {
          skip(SkipReason::kExcluded);
        } else {
          subdirectories.emplace_back(join(path, entry.name), std::move(child));
        }
        continue;
      }
      if (entry.kind != Kind::kFile) {
        if (entry.kind == Kind::kLink) skip(SkipReason::kSymbolicLink);
        continue;
      }
      if (is_ignored(chain.get(), child, false)) {
        skip(SkipReason::kIgnored);
      } else if (any_glob_matches(options.excludes, child, false)) {
        skip(SkipReason::kExcluded);
      } else if (!options.includes.empty()) {
        if (any_glob_matches(options.includes, child, false)) {
          keep(node, path, entry.name);
        } else {
          skip(SkipReason::kNotIncluded);
        }
      } else if (options.is_default_text_name(entry.name)) {
        keep(node, path, entry.name);
      } else {
        skip(SkipReason::kNotText);
      }
    }
    // All child Nodes are created here, in name order, before any recursion, so flatten keeps name
    // order whatever order the tasks finish in.
    node.children.resize(subdirectories.size());
    for (std::size_t k = 0; k < subdirectories.size(); ++k) {
      node.children[k] = std::make_unique<Node>();
      Node& child = *node.children[k];
      // Without a group the walk recurses depth first on this thread.
      if (group == nullptr) {
        visit(subdirectories[k].first, subdirectories[k].second, chain, child, nullptr);
      } else {
        // The task holds the chain by shared_ptr, keeping the rule links alive after this call
        // returns, and moves its path pair out of the local vector.
        group->run([this, group, chain, &child, entry = std::move(subdirectories[k])] {
          visit(entry.first, entry.second, chain, child, group);
        });
      }
    }
  }

  void flatten(Node& node, TreeSelection& out) {
    // A directory's own files come before all of its subdirectories' files, then each child
    // follows depth first in name order.
    std::move(node.files.begin(), node.files.end(), std::back_inserter(out.files));
    out.ids.insert(out.ids.end(), node.ids.begin(), node.ids.end());
    std::move(node.deep_files.begin(), node.deep_files.end(), std::back_inserter(out.deep_files));
    for (const std::unique_ptr<Node>& child : node.children) flatten(*child, out);
  }
};

TreeWalk::TreeWalk(std::string root, const SelectOptions& options, OnSelectedFile on_file)
    : state_(std::make_unique<State>(options, std::move(on_file), std::move(root))) {}

TreeWalk::~TreeWalk() = default;

void TreeWalk::run(tbb::task_group* group) {
  std::shared_ptr<const RuleChain> chain;
  // Inherited rules form the root of the chain, below every ignore file found in the tree in
  // precedence.
  if (!state_->options.inherited.empty()) {
    auto top = std::make_shared<RuleChain>();
    top->own = state_->options.inherited;
    chain = std::move(top);
  }
  state_->visit(state_->root, "", std::move(chain), state_->top, group);
}

// Reads the whole Node tree and the counters, so it must follow the completion of every task run()
// started.
TreeSelection TreeWalk::finish() {
  TreeSelection out;
  state_->flatten(state_->top, out);
  for (std::size_t i = 0; i < std::size(kSkipReasons); ++i) out.skipped[i] = state_->skipped[i].load();
  return out;
}

TreeSelection select_tree(const std::string& root, const SelectOptions& options) {
  // The sequential form: a null group makes visit recurse in place.
  TreeWalk walk(root, options, {});
  walk.run(nullptr);
  return walk.finish();
}

void SelectOptions::inherit_ignore_file(std::string_view base, std::string_view text) {
  // Rules are appended after any inherited ones, so a later call's rules win over an earlier
  // call's.
  std::vector<IgnoreRule> rules = parse_ignore_text(text, base);
  std::move(rules.begin(), rules.end(), std::back_inserter(inherited));
}

void SelectOptions::add_glob(std::vector<IgnoreRule>& globs, std::string_view glob) {
  // A glob is parsed like an ignore line with an empty base; a blank or '#' line adds nothing.
  if (std::optional<IgnoreRule> rule = parse_ignore_line(glob, "")) globs.push_back(std::move(*rule));
}

}  // namespace tarvex::scanner
