// The command's file selection: which files below a directory `tarvex scan`
// reads, honouring ignore files the way git does.
//
//   parse_ignore_text(text, base)   -> the rules of one ignore file
//   IgnoreRule::matches(path, dir)  -> does the rule's pattern name the path
//   select_tree(root, options)      -> the files kept, and counts of the rest by reason
//   TreeWalk                        -> the same walk with directories listed in parallel
//
// Git's verdict on a path: of the rules in force (the repository's exclude
// file, then the ignore files from the root down, each in file order) the
// last that applies decides; directory-only rules apply to directories only.
//
// Patterns follow gitignore syntax: `*` and `?` never match a slash, `**`
// between slashes (or leading, or trailing) spans directories, `[...]`
// classes with ranges, `!`/`^` negation and `[:alpha:]`-style names, and a
// backslash takes the next character literally. A pattern with a slash
// other than a trailing one is anchored to its ignore file's directory;
// otherwise it matches the final component anywhere below it. A trailing
// slash restricts it to directories; a leading `!` re-includes.
//
// Paths given to the rules are relative to the repository root, slash-
// separated, with no leading slash; a rule's base is the directory of the
// ignore file it came from ("" at the root).
//
// The walk is depth first, each directory's entries in byte order of their
// names; version-control metadata is never entered; symbolic links are not
// followed; directories whose path is too long for the system are opened one
// component at a time. A directory that cannot be listed is counted and
// skipped. Nothing here touches the current directory beyond resolving a
// relative root.
#pragma once

#include <tbb/task_group.h>

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvex::scanner {

// One compiled gitignore glob.
class IgnoreGlob {
 public:
  explicit IgnoreGlob(std::string_view glob);
  // True when the glob matches the whole of `text`.
  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  enum class Op : std::uint8_t { kLiteral,
                                 kOne,
                                 kStar,
                                 kAnyDirs,
                                 kAll,
                                 kClass };
  struct Token {
    Op op;
    char literal = 0;
    std::uint32_t set = 0;  // index into classes_
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
    std::vector<int (*)(int)> named;  // isalpha and friends
    [[nodiscard]] bool matches(unsigned char c) const;
  };
  [[nodiscard]] bool match_from(std::size_t token, std::string_view text, std::size_t at) const;
  std::vector<Token> tokens_;
  std::vector<Class> classes_;
};

struct IgnoreRule {
  IgnoreGlob glob;
  std::string base;  // the ignore file's directory, relative to the repository root
  bool negated = false;
  bool directory_only = false;
  bool anchored = false;
  // True when the pattern names `path` (relative to the repository root);
  // the directory-only flag is the caller's to apply.
  [[nodiscard]] bool matches(std::string_view path) const;
};

// One line of an ignore file in directory `base`; nullopt for blanks and comments.
[[nodiscard]] std::optional<IgnoreRule> parse_ignore_line(std::string_view line,
                                                          std::string_view base);

// Every rule of an ignore file's text (lines split at '\n'), in order.
[[nodiscard]] std::vector<IgnoreRule> parse_ignore_text(std::string_view text,
                                                        std::string_view base);

// True when any of the globs (parsed with base "") names the path; their
// negation marks are not looked at.
[[nodiscard]] bool any_glob_matches(const std::vector<IgnoreRule>& globs, std::string_view path,
                                    bool is_dir);

// Longest path opened as a whole; deeper directories are opened one
// component at a time (PATH_MAX is 4096 on Linux, with the terminating NUL).
inline constexpr std::size_t kPathLimit = 4000;

struct SelectOptions {
  // Rules from above the walk's root (the repository's exclude file and the
  // ignore files of the directories between the repository root and the
  // walk's root), in order of precedence, lowest first.
  std::vector<IgnoreRule> inherited;
  // The walk's root relative to the repository root, with a trailing slash;
  // empty at the repository root or outside a repository.
  std::string prefix;
  // Globs matched against paths relative to the walk's root.
  std::vector<IgnoreRule> includes;
  std::vector<IgnoreRule> excludes;
  bool use_ignore_files = true;
  // The default set of text files, in lower case: extensions (without the
  // dot) and whole names. Dotenv files (".env", ".env.*", "*.env") are
  // always in it.
  std::unordered_set<std::string> text_extensions;
  std::unordered_set<std::string> text_names;
  // True when a file of this name is in the default set.
  [[nodiscard]] bool is_default_text_name(std::string_view name) const;

  // Adds the rules of the ignore file `text` of directory `base`, above the
  // walk's root, after those already inherited.
  void inherit_ignore_file(std::string_view base, std::string_view text);
  // Adds an --include or --exclude glob (gitignore syntax) to `globs`; a blank
  // line or a comment adds nothing.
  static void add_glob(std::vector<IgnoreRule>& globs, std::string_view glob);
};

// Why entries were left out; the order of kSkipReasons.
enum class SkipReason : std::uint8_t {
  kIgnored,
  kExcluded,
  kNotIncluded,
  kNotText,
  kSymbolicLink,
  kUnreadableDirectory,
};
inline constexpr const char* kSkipReasons[] = {
    "ignored (.gitignore/.ignore)",
    "excluded",
    "not included",
    "not a text file type",
    "symbolic link",
    "unreadable directory",
};

struct TreeSelection {
  // Files to read, as the system takes them (the root joined with the names).
  std::vector<std::string> files;
  // The id each of files was handed to on_file with (TreeWalk).
  std::vector<std::size_t> ids;
  // Files in directories too long for the system: (directory, name).
  std::vector<std::pair<std::string, std::string>> deep_files;
  std::uint64_t skipped[std::size(kSkipReasons)] = {};
};

// The files below directory `root` (which must be a directory), walked on
// the calling thread.
[[nodiscard]] TreeSelection select_tree(const std::string& root, const SelectOptions& options);

// Called for each entry of TreeSelection::files as soon as it is kept, with
// an id unique within the walk (0 to the number of files - 1, in no set
// order); from any thread when the walk runs on a task group.
using OnSelectedFile = std::function<void(const std::string& path, std::size_t id)>;

// The same walk, with each directory listed as a task of its own on a task
// group; the order of the result is the sequential walk's.
//
//   TreeWalk walk(root, options, on_file);
//   walk.run(&group);  group.wait();   // or walk.run(nullptr): on this thread
//   TreeSelection chosen = walk.finish();
class TreeWalk {
 public:
  TreeWalk(std::string root, const SelectOptions& options, OnSelectedFile on_file);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  void run(tbb::task_group* group);
  [[nodiscard]] TreeSelection finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvex::scanner
