// The file walk: which files below a root a scan reads, and in what order.
//
// The walker knows paths and nothing of their contents (scanner/searcher.hpp
// reads bytes; scanner/scan.hpp joins the two into scans).
//
//   collect_files(root)                   -> the ordered list of source files
//   walk_tree(root, stop, keep_going, on_file)
//                                         -> the same files, each handed to
//                                            on_file as soon as its directory
//                                            is listed
//
// Both return nullopt only when the caller's keep_going hook asked to stop;
// every problem with the tree only removes entries from the result, silently.
//
// The files come in the order of a depth-first, pre-order walk that takes
// each directory's entries in the order the operating system lists them,
// never following a symbolic link below the root (a root that is a link is
// followed). A root that is a regular file gives itself when it passes the
// name filter. The listing runs in parallel on the worker pool
// (common/pool.hpp), with at most kMaxListingsInFlight directory handles
// open at once whatever the depth; the order is read off the finished
// listing, so it is exactly the sequential walk's. A path the system cannot
// take (too long, NUL byte) names nothing. Subtrees whose own path text holds
// an excluded fragment are skipped: every file below them would be dropped by
// the name filter anyway. The rule loader's walk differs (it follows links
// and walks sequentially): see scanner/directory.hpp.
//
// Thread safety: the functions keep no state; walk_tree calls keep_going only
// on the calling thread and on_file on the pool's workers, many at once.
#pragma once

#include <tbb/task_group.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/directory.hpp"

namespace tarvex::scanner {

// Path fragments that exclude a file wherever they occur in its path text.
inline constexpr std::array<std::string_view, 5> EXCLUDED_PATH_FRAGMENTS = {
    ".git", ".tarvex", "node_modules", "__pycache__", "target"};

// Lower-case extensions of the files that are scanned.
inline constexpr std::array<std::string_view, 27> SCANNABLE_EXTENSIONS = {
    "bash", "c", "cc", "cpp", "cs", "cxx", "go", "h", "hpp",
    "js", "json", "jsx", "kt", "kts", "php", "py", "rb", "rs",
    "scala", "sh", "swift", "tarvex", "ts", "tsx", "yaml", "yml", "zsh"};

// `path` read as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::string_view path);

// True when a regular file with this path text is scanned: no excluded
// fragment anywhere, and the extension of the final component, lower-cased
// by full Unicode rules, is one of SCANNABLE_EXTENSIONS.
[[nodiscard]] bool passes_name_filter(std::string_view path_text);

// A file the walk keeps.
struct WalkedFile {
  std::string path;    // the root joined with the names below it, as the system takes it
  std::string text;    // path_text(path)
  std::size_t id = 0;  // unique within one walk: 0 to the number of files - 1, in no set order
};

// Called for each kept file as a task of its own on `group`, to which it may
// add tasks; the walk waits for all of them. May be empty: the walk then
// only lists.
using OnWalkedFile = std::function<void(tbb::task_group& group, const WalkedFile& file)>;

// The walk described above; each file is handed to on_file as soon as its
// directory is listed. `stop` is raised when keep_going asks to stop (see
// run_job_on_pool): work that on_file started must poll it. Returns the kept
// files in walk order, or nullopt when stopped.
[[nodiscard]] std::optional<std::vector<WalkedFile>> walk_tree(
    std::string_view root, std::atomic<bool>& stop, const std::function<bool()>& keep_going,
    const OnWalkedFile& on_file);

// The paths of walk_tree's files, in walk order; nullopt when stopped.
[[nodiscard]] std::optional<std::vector<std::string>> collect_files(
    std::string_view root, const std::function<bool()>& keep_going = {});

}  // namespace tarvex::scanner
