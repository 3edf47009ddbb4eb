#include "scanner/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>

#include "common/utf8.hpp"
#include "common/pool.hpp"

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
// most kMaxListingsInFlight handles are open (a semaphore caps the listings
// in flight, whatever the number of workers). The listings form a tree in
// memory; the walk order is then read off that tree depth-first, pre-order,
// in listing order: exactly the order of a sequential walk. Each kept file is
// handed to the caller's hook as soon as its directory is listed, so a scan's
// reading overlaps the walking; the hook finds the file again in the walk
// order by its id.

namespace {

std::string join(std::string_view parent, std::string_view name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path += parent;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// The type of `path` itself (never following a link), for file systems
// whose listings do not give it; `other` when it is gone.
EntryType lstat_type(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryType::other;
  if (S_ISDIR(st.st_mode)) return EntryType::directory;
  if (S_ISREG(st.st_mode)) return EntryType::regular;
  if (S_ISLNK(st.st_mode)) return EntryType::link;
  return EntryType::other;
}

struct WalkNode;

// A kept entry of a listed directory: a file that passed the filter or a
// subdirectory to descend into.
struct WalkEntry {
  WalkedFile file;  // a file, or the subdirectory's path and text until it is listed
  bool is_directory = false;
  WalkNode* directory = nullptr;  // a subdirectory's listing, once started
};

struct WalkNode {
  std::string path;
  std::string text;                // path text; holds no excluded fragment
  bool follow_link = false;        // the root only
  std::vector<WalkEntry> entries;  // listing order
};

// The listing of one directory: its kept entries, in listing order. Errors
// end the listing silently.
void list_node(WalkNode& node) {
  UniqueFd fd = open_directory(AT_FDCWD, node.path.c_str(), node.follow_link);
  if (!fd) return;  // unreadable, replaced, or a path too long: dropped
  list_directory(std::move(fd), [&node](std::string_view name, EntryType type) {
    // The directory's text holds no fragment and no fragment holds a "/", so
    // the name's text decides the fragment test for the whole path; lossy
    // conversion never merges bytes across the "/" either. A subtree whose
    // path holds a fragment can only hold files the filter drops: skip it.
    std::string name_text = path_text(name);
    if (has_excluded_fragment(name_text)) return;
    if (type == EntryType::unknown) type = lstat_type(join(node.path, name));
    if (type != EntryType::directory && type != EntryType::regular) return;  // links included
    if (type == EntryType::regular && !has_scannable_extension(name_text)) return;
    WalkEntry& entry = node.entries.emplace_back();
    entry.file.path = join(node.path, name);
    entry.file.text = join(node.text, name_text);
    entry.is_directory = type == EntryType::directory;
  });
}

// Lists the tree below `root` on the pool; on_file(group, file) runs, as its
// own task on `group`, for every kept file as soon as its directory is listed.
class TreeWalk {
 public:
  TreeWalk(std::string root, std::atomic<bool>& stop) : stop_(stop) {
    root_.text = path_text(root);
    root_.path = std::move(root);
    root_.follow_link = true;
  }

  void run(tbb::task_group_context& context, const OnWalkedFile& on_file) {
    tbb::task_group group(context);
    group.run([this, &group, &on_file] { visit(root_, group, on_file); });
    group.wait();
  }

  // The kept files, moved out in walk order.
  std::vector<WalkedFile> take_in_walk_order() {
    std::vector<WalkedFile> files;
    files.reserve(next_id_.load());
    std::vector<std::pair<WalkNode*, std::size_t>> stack{{&root_, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == node->entries.size()) {
        stack.pop_back();
        continue;
      }
      WalkEntry& entry = node->entries[next++];
      if (!entry.is_directory) {
        files.push_back(std::move(entry.file));
      } else if (entry.directory != nullptr) {
        stack.emplace_back(entry.directory, 0);
      }
    }
    return files;
  }

 private:
  void visit(WalkNode& node, tbb::task_group& group, const OnWalkedFile& on_file) {
    if (stop_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard handle(open_handles_);
      list_node(node);
    }
    std::size_t file_count = 0;
    for (const WalkEntry& entry : node.entries) file_count += entry.is_directory ? 0 : 1;
    std::size_t id = next_id_.fetch_add(file_count, std::memory_order_relaxed);
    for (WalkEntry& entry : node.entries) {
      if (!entry.is_directory) {
        entry.file.id = id++;
        continue;
      }
      WalkNode& child = new_node(std::move(entry.file.path), std::move(entry.file.text));
      entry.directory = &child;
      group.run([this, &child, &group, &on_file] { visit(child, group, on_file); });
    }
    if (!on_file) return;
    for (WalkEntry& entry : node.entries) {
      if (!entry.is_directory) group.run([&entry, &group, &on_file] { on_file(group, entry.file); });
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
    std::counting_semaphore<kMaxListingsInFlight> slots_{kMaxListingsInFlight};
  };

  std::atomic<bool>& stop_;
  WalkNode root_;
  HandleSlots open_handles_;
  std::atomic<std::size_t> next_id_{0};
  std::mutex nodes_mutex_;
  std::vector<std::unique_ptr<WalkNode>> nodes_;  // flat: no recursive destruction
};

// What a root names: nothing, one file, or a directory to walk.
enum class RootKind {
  nothing,
  file,
  directory,
};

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

std::optional<std::vector<WalkedFile>> walk_tree(std::string_view root, std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going,
                                                 const OnWalkedFile& on_file) {
  std::string root_path(root);
  switch (classify_root(root_path)) {
    case RootKind::nothing:
      return std::vector<WalkedFile>{};
    case RootKind::file: {
      std::vector<WalkedFile> files;
      std::string text = path_text(root_path);
      files.push_back(WalkedFile{std::move(root_path), std::move(text), 0});
      if (!on_file) return files;
      const bool finished = run_job_on_pool(
          [&](tbb::task_group_context& context) {
            tbb::task_group group(context);
            group.run([&] { on_file(group, files[0]); });
            group.wait();
          },
          stop, keep_going);
      if (!finished) return std::nullopt;
      return files;
    }
    case RootKind::directory:
      break;
  }
  TreeWalk walk(std::move(root_path), stop);
  if (!run_job_on_pool([&](tbb::task_group_context& context) { walk.run(context, on_file); },
                       stop, keep_going)) {
    return std::nullopt;
  }
  return walk.take_in_walk_order();
}

std::optional<std::vector<std::string>> collect_files(std::string_view root,
                                                      const std::function<bool()>& keep_going) {
  std::atomic<bool> stop{false};
  std::optional<std::vector<WalkedFile>> walked = walk_tree(root, stop, keep_going, {});
  if (!walked) return std::nullopt;
  std::vector<std::string> files;
  files.reserve(walked->size());
  for (WalkedFile& file : *walked) files.push_back(std::move(file.path));
  return files;
}

}  // namespace tarvex::scanner
