#include "scanner/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>

#include "common/utf8.hpp"
#include "scanner/pool.hpp"
#include "scanner/searcher.hpp"

namespace tarvex::scanner {

// --- path text and the name filter ---

std::string path_text(std::string_view path) {
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(path);
  }
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const std::optional<Utf8Error> error = find_utf8_error(path);
    if (!error) {
      out += path;
      break;
    }
    out += path.substr(0, error->valid_up_to);
    out += "\xEF\xBF\xBD";  // U+FFFD
    // An incomplete sequence at the end is one maximal subpart: the rest.
    const std::size_t skip = error->error_len ? *error->error_len : path.size() - error->valid_up_to;
    path.remove_prefix(error->valid_up_to + skip);
  }
  return out;
}

namespace {

bool has_excluded_fragment(std::string_view text) {
  return std::any_of(EXCLUDED_PATH_FRAGMENTS.begin(), EXCLUDED_PATH_FRAGMENTS.end(),
                     [&](std::string_view fragment) { return text.find(fragment) != text.npos; });
}

// The full lower-case mapping of the extension, as far as it matters for an
// all-ASCII table: ASCII letters fold, KELVIN SIGN (U+212A) is the one other
// character whose lower case is ASCII ("k"), and every other non-ASCII
// character lowers to non-ASCII text, so such an extension can match nothing.
std::optional<std::string> lower_for_table(std::string_view extension) {
  std::string out;
  out.reserve(extension.size());
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(extension[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (extension.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

namespace {

// The extension test on a final path component's text.
bool has_scannable_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == name.npos || dot == 0) return false;  // no extension (dot-files included)
  const std::optional<std::string> lower = lower_for_table(name.substr(dot + 1));
  return lower && std::find(SCANNABLE_EXTENSIONS.begin(), SCANNABLE_EXTENSIONS.end(), *lower) !=
                      SCANNABLE_EXTENSIONS.end();
}

}  // namespace

bool passes_name_filter(std::string_view text) {
  if (has_excluded_fragment(text)) return false;
  const std::size_t slash = text.rfind('/');
  return has_scannable_extension(slash == text.npos ? text : text.substr(slash + 1));
}

// --- the walk ---
//
// Directories are listed in parallel, each by one task that opens it, reads
// all its entries and closes it again before it does anything else, so at
// most kMaxOpenDirectories handles are open (a semaphore caps the listings in
// flight, whatever the number of workers). The listings form a tree in
// memory; the walk order is then read off that tree depth-first, pre-order,
// in listing order: exactly the order of a sequential walk. A fused scan
// starts reading each kept file as soon as its directory is listed and keeps
// its result beside the entry, so reading overlaps walking and the results
// still come out in walk order.

namespace {

struct DirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

std::string join(std::string_view parent, std::string_view name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path += parent;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

enum class EntryKind : unsigned char { directory, regular, other };

// The type of `path` itself (a link is `other`), for file systems whose
// listings do not give it.
EntryKind lstat_kind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::other;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  return EntryKind::other;
}

// Opens a directory; below the root without following a link that replaced
// it since it was listed.
DirHandle open_directory(const std::string& path, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirHandle(dir);
}

struct WalkNode;

// A kept entry of a listed directory: a file that passed the filter or a
// subdirectory to descend into.
struct WalkEntry {
  std::string path;
  std::string text;  // path text
  bool is_directory = false;
  WalkNode* directory = nullptr;            // a subdirectory's listing, once started
  std::optional<ScannedFileResult> result;  // a fused scan's record for a file
};

struct WalkNode {
  std::string path;
  std::string text;          // path text; holds no excluded fragment
  bool follow_link = false;  // the root only
  std::vector<WalkEntry> entries;  // listing order
};

// The listing of one directory: its kept entries, in listing order. Errors
// end the listing silently.
void list_directory(WalkNode& node) {
  DirHandle dir = open_directory(node.path, node.follow_link);
  if (!dir) return;  // unreadable, replaced, or a path too long: dropped
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    // The directory's text holds no fragment and no fragment holds a "/", so
    // the name's text decides the fragment test for the whole path; lossy
    // conversion never merges bytes across the "/" either. A subtree whose
    // path holds a fragment can only hold files the filter drops: skip it.
    std::string name_text = path_text(name);
    if (has_excluded_fragment(name_text)) continue;
    EntryKind kind = EntryKind::other;
#if defined(DT_UNKNOWN)
    switch (d->d_type) {
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_REG: kind = EntryKind::regular; break;
      case DT_UNKNOWN: kind = lstat_kind(join(node.path, name)); break;
      default: break;
    }
#else
    kind = lstat_kind(join(node.path, name));
#endif
    if (kind == EntryKind::other) continue;
    if (kind == EntryKind::regular && !has_scannable_extension(name_text)) continue;
    node.entries.push_back(WalkEntry{join(node.path, name), join(node.text, name_text),
                                     kind == EntryKind::directory, nullptr, {}});
  }
}

// Lists the tree below `root` on the pool; on_file(group, entry) runs, as its
// own task on `group`, for every kept file as soon as its directory is listed.
class TreeWalk {
 public:
  TreeWalk(std::string root, std::atomic<bool>& stop) : stop_(stop) {
    root_.text = path_text(root);
    root_.path = std::move(root);
    root_.follow_link = true;
  }

  template <typename OnFile>
  void run(tbb::task_group_context& context, OnFile on_file) {
    tbb::task_group group(context);
    group.run([this, &group, &on_file] { visit(root_, group, on_file); });
    group.wait();
  }

  // Calls visit(entry) for every kept file, in walk order.
  template <typename Visit>
  void in_walk_order(Visit visit) {
    std::vector<std::pair<WalkNode*, std::size_t>> stack{{&root_, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == node->entries.size()) {
        stack.pop_back();
        continue;
      }
      WalkEntry& entry = node->entries[next++];
      if (!entry.is_directory) {
        visit(entry);
      } else if (entry.directory != nullptr) {
        stack.emplace_back(entry.directory, 0);
      }
    }
  }

 private:
  template <typename OnFile>
  void visit(WalkNode& node, tbb::task_group& group, OnFile& on_file) {
    if (stop_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard handle(open_handles_);
      list_directory(node);
    }
    for (WalkEntry& entry : node.entries) {
      if (!entry.is_directory) continue;
      WalkNode& child = new_node(std::move(entry.path), std::move(entry.text));
      entry.directory = &child;
      group.run([this, &child, &group, &on_file] { visit(child, group, on_file); });
    }
    for (WalkEntry& entry : node.entries) {
      if (!entry.is_directory) group.run([&entry, &group, &on_file] { on_file(group, entry); });
    }
  }

  WalkNode& new_node(std::string path, std::string text) {
    auto node = std::make_unique<WalkNode>();
    node->path = std::move(path);
    node->text = std::move(text);
    WalkNode& out = *node;
    std::lock_guard lock(nodes_mutex_);
    nodes_.push_back(std::move(node));
    return out;
  }

  // Caps the directories open at once.
  class HandleSlots {
   public:
    void lock() { slots_.acquire(); }
    void unlock() { slots_.release(); }

   private:
    std::counting_semaphore<kMaxOpenDirectories> slots_{kMaxOpenDirectories};
  };

  std::atomic<bool>& stop_;
  WalkNode root_;
  HandleSlots open_handles_;
  std::mutex nodes_mutex_;
  std::vector<std::unique_ptr<WalkNode>> nodes_;  // flat: no recursive destruction
};

// What a root names: nothing, one file, or a directory to walk.
enum class RootKind { nothing, file, directory };

RootKind classify_root(const std::string& root) {
  if (root.empty() || root.find('\0') != root.npos) return RootKind::nothing;
  if (has_excluded_fragment(path_text(root))) return RootKind::nothing;  // every path would hold it
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return RootKind::nothing;
  if (S_ISREG(st.st_mode)) return passes_name_filter(path_text(root)) ? RootKind::file : RootKind::nothing;
  // A root link is followed only to decide whether to descend.
  if (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &st) != 0) return RootKind::nothing;
  return S_ISDIR(st.st_mode) ? RootKind::directory : RootKind::nothing;
}

}  // namespace

std::optional<std::vector<std::string>> DirectoryScanner::collect_files(std::string_view root,
                                                                       const ScanControl& control) {
  std::vector<std::string> files;
  std::string root_path(root);
  switch (classify_root(root_path)) {
    case RootKind::nothing: return files;
    case RootKind::file: files.push_back(std::move(root_path)); return files;
    case RootKind::directory: break;
  }
  std::atomic<bool> stop{false};
  TreeWalk walk(std::move(root_path), stop);
  auto no_reading = [](tbb::task_group&, WalkEntry&) {};
  if (!run_job_on_pool([&](tbb::task_group_context& context) { walk.run(context, no_reading); },
                       stop, control.keep_going)) {
    return std::nullopt;
  }
  walk.in_walk_order([&](WalkEntry& entry) { files.push_back(std::move(entry.path)); });
  return files;
}
// --- the parallel scans ---

namespace {

// Reads files on the pool for one scan: each file as one task, or a file
// larger than the split size as several range tasks whose reads are joined
// by whichever finishes last. Records land in the slot the caller gives, so
// the caller decides the order.
class FileScans {
 public:
  FileScans(const ScanControl& control, const PatternSet* patterns, std::atomic<bool>& stop)
      : control_(control),
        patterns_(patterns),
        stop_(stop),
        searchers_([this] { return FileSearcher(control_.chunk_size, stop_); }) {}

  // Runs on a pool task: reads `path` into `slot` (left empty when the file
  // yields no record), spawning range tasks on `group` for a large file.
  void read(tbb::task_group& group, const std::string& path, std::string file_path,
            std::optional<ScannedFileResult>& slot) {
    if (stop_.load(std::memory_order_relaxed)) return;
    std::optional<OpenFile> file = FileSearcher::open_regular(path);
    if (!file) return;
    if (file->size == 0) {
      slot = ScannedFileResult{std::move(file_path), {}, 0};
      return;
    }
    const std::uint64_t split = std::max<std::uint64_t>(control_.split_size, 1);
    if (file->size <= split) {
      std::vector<RangeRead> whole;
      whole.push_back(searcher().read_range(file->fd.get(), 0, file->size, file->size, patterns_));
      slot = FileSearcher::join_ranges(std::move(file_path), whole);
      return;
    }
    const auto range_count = static_cast<std::size_t>((file->size + split - 1) / split);
    auto split_file =
        std::make_shared<SplitFile>(std::move(*file), std::move(file_path), slot, range_count);
    for (std::size_t k = 0; k < split_file->ranges.size(); ++k) {
      group.run([this, split_file, k, split] {
        SplitFile& f = *split_file;
        f.ranges[k] = searcher().read_range(f.file.fd.get(), k * split, (k + 1) * split,
                                            f.file.size, patterns_);
        if (f.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          f.slot = FileSearcher::join_ranges(std::move(f.file_path), f.ranges);
        }
      });
    }
  }

 private:
  struct SplitFile {
    SplitFile(OpenFile opened, std::string path_text, std::optional<ScannedFileResult>& out,
              std::size_t count)
        : file(std::move(opened)), file_path(std::move(path_text)), slot(out), ranges(count),
          pending(count) {}
    OpenFile file;
    std::string file_path;
    std::optional<ScannedFileResult>& slot;
    std::vector<RangeRead> ranges;
    std::atomic<std::size_t> pending;
  };

  FileSearcher& searcher() { return searchers_.local(); }

  const ScanControl& control_;
  const PatternSet* patterns_;
  std::atomic<bool>& stop_;
  tbb::enumerable_thread_specific<FileSearcher> searchers_;
};

std::optional<std::vector<ScannedFileResult>> scan_files(const std::vector<std::string>& files,
                                                         const PatternSet* patterns,
                                                         const ScanControl& control) {
  std::vector<std::optional<ScannedFileResult>> slots(files.size());
  std::atomic<bool> stop{false};
  FileScans scans(control, patterns, stop);
  const bool finished = run_job_on_pool(
      [&](tbb::task_group_context& context) {
        tbb::task_group group(context);
        for (std::size_t i = 0; i < files.size(); ++i) {
          group.run([&, i] { scans.read(group, files[i], path_text(files[i]), slots[i]); });
        }
        group.wait();
      },
      stop, control.keep_going);
  if (!finished) return std::nullopt;
  std::vector<ScannedFileResult> results;
  results.reserve(files.size());
  for (std::optional<ScannedFileResult>& slot : slots) {
    if (slot) results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::scan_parallel(
    const std::vector<std::string>& files, const ScanControl& control) {
  return scan_files(files, nullptr, control);
}

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::scan_parallel_with_regex(
    const std::vector<std::string>& files, const PatternSet& patterns, const ScanControl& control) {
  return scan_files(files, &patterns, control);
}

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::collect_and_scan(
    std::string_view root, const PatternSet* patterns, const ScanControl& control) {
  std::string root_path(root);
  switch (classify_root(root_path)) {
    case RootKind::nothing:
      return std::vector<ScannedFileResult>{};
    case RootKind::file:
      return scan_files({std::move(root_path)}, patterns, control);
    case RootKind::directory:
      break;
  }
  std::atomic<bool> stop{false};
  FileScans scans(control, patterns, stop);
  TreeWalk walk(std::move(root_path), stop);
  if (!run_job_on_pool(
          [&](tbb::task_group_context& context) {
            walk.run(context, [&](tbb::task_group& group, WalkEntry& entry) {
              scans.read(group, entry.path, std::move(entry.text), entry.result);
            });
          },
          stop, control.keep_going)) {
    return std::nullopt;
  }
  std::vector<ScannedFileResult> results;
  walk.in_walk_order([&](WalkEntry& entry) {
    if (entry.result) results.push_back(std::move(*entry.result));
  });
  return results;
}

}  // namespace tarvex::scanner
