#include "scanner/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/utf8.hpp"
#include "scanner/pool.hpp"
#include "scanner/searcher.hpp"

namespace tarvex::scanner {

// --- path text and the name filter ---

std::string path_text(std::string_view path) {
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

bool passes_name_filter(std::string_view text) {
  if (has_excluded_fragment(text)) return false;
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == text.npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == name.npos || dot == 0) return false;  // no extension (dot-files included)
  const std::optional<std::string> lower = lower_for_table(name.substr(dot + 1));
  return lower && std::find(SCANNABLE_EXTENSIONS.begin(), SCANNABLE_EXTENSIONS.end(), *lower) !=
                      SCANNABLE_EXTENSIONS.end();
}

// --- the walk ---

namespace {

struct DirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

enum class EntryKind : unsigned char { directory, regular, other };

struct Entry {
  std::string name;
  EntryKind kind;
};

std::string join(std::string_view parent, std::string_view name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path += parent;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular;
  return EntryKind::other;
}

// Opens a directory below the root without following a link that replaced it
// since it was listed.
DirHandle open_directory(const std::string& path, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirHandle(dir);
}

// A directory being listed: through its open handle, or, once the walk went
// deeper than kMaxOpenDirectories, from the entries drained into memory.
class Frame {
 public:
  Frame(std::string path, DirHandle dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  const std::string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return dir_ != nullptr; }

  // The next entry, or nullopt at the end (a read error ends the listing).
  std::optional<Entry> next() {
    if (!dir_) {
      if (next_ == drained_.size()) return std::nullopt;
      return std::move(drained_[next_++]);
    }
    return read_one();
  }

  // Reads the remaining entries into memory and closes the handle.
  void drain() {
    while (std::optional<Entry> entry = read_one()) drained_.push_back(std::move(*entry));
    dir_.reset();
  }

 private:
  std::optional<Entry> read_one() {
    while (const dirent* d = ::readdir(dir_.get())) {
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      EntryKind kind = EntryKind::other;
#if defined(DT_UNKNOWN)
      switch (d->d_type) {
        case DT_DIR: kind = EntryKind::directory; break;
        case DT_REG: kind = EntryKind::regular; break;
        case DT_UNKNOWN: kind = lstat_kind(name); break;
        default: break;
      }
#else
      kind = lstat_kind(name);
#endif
      return Entry{std::string(name), kind};
    }
    return std::nullopt;
  }

  EntryKind lstat_kind(std::string_view name) const {
    struct stat st;
    if (::lstat(join(path_, name).c_str(), &st) != 0) return EntryKind::other;
    return kind_of_mode(st.st_mode);
  }

  std::string path_;
  DirHandle dir_;
  std::vector<Entry> drained_;
  std::size_t next_ = 0;
};

// Calls control.keep_going every kPollEvery entries.
class Poller {
 public:
  explicit Poller(const ScanControl& control) : control_(control) {}
  bool keep_going() {
    if (!control_.keep_going || ++count_ % kPollEvery != 0) return true;
    return control_.keep_going();
  }

 private:
  static constexpr std::size_t kPollEvery = 512;
  const ScanControl& control_;
  std::size_t count_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> DirectoryScanner::collect_files(std::string_view root,
                                                                       const ScanControl& control) {
  std::vector<std::string> files;
  if (root.empty() || root.find('\0') != root.npos) return files;
  const std::string root_path(root);
  if (has_excluded_fragment(path_text(root_path))) return files;  // every path would hold it

  struct stat st;
  if (::lstat(root_path.c_str(), &st) != 0) return files;
  if (S_ISREG(st.st_mode)) {
    if (passes_name_filter(path_text(root_path))) files.push_back(root_path);
    return files;
  }
  // A root link is followed only to decide whether to descend.
  if (S_ISLNK(st.st_mode) && (::stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return files;
  }
  if (!S_ISDIR(st.st_mode)) return files;

  DirHandle root_dir = open_directory(root_path, /*follow_link=*/true);
  if (!root_dir) return files;
  std::vector<Frame> stack;
  stack.emplace_back(root_path, std::move(root_dir));
  std::size_t open_count = 1;
  std::size_t oldest_open = 0;  // frames below this index are drained
  Poller poller(control);

  while (!stack.empty()) {
    if (!poller.keep_going()) return std::nullopt;
    std::optional<Entry> entry = stack.back().next();
    if (!entry) {
      if (stack.back().is_open()) --open_count;
      stack.pop_back();
      oldest_open = std::min(oldest_open, stack.size());
      continue;
    }
    std::string path = join(stack.back().path(), entry->name);
    if (entry->kind == EntryKind::regular) {
      if (passes_name_filter(path_text(path))) files.push_back(std::move(path));
      continue;
    }
    if (entry->kind != EntryKind::directory || has_excluded_fragment(path_text(path))) continue;
    if (open_count == kMaxOpenDirectories) {
      while (!stack[oldest_open].is_open()) ++oldest_open;
      stack[oldest_open].drain();
      --open_count;
    }
    DirHandle dir = open_directory(path, /*follow_link=*/false);
    if (!dir) continue;  // unreadable, replaced, or a path too long: dropped
    stack.emplace_back(std::move(path), std::move(dir));
    ++open_count;
  }
  return files;
}

// --- the parallel scans ---

namespace {

// Reads every file with read_file(searcher, path) on the pool, one slot per
// file so that the result keeps the order of `files`.
template <typename ReadFile>
std::optional<std::vector<ScannedFileResult>> scan_files(const std::vector<std::string>& files,
                                                         const ScanControl& control,
                                                         ReadFile read_file) {
  std::vector<std::optional<ScannedFileResult>> slots(files.size());
  std::atomic<bool> stop{false};
  tbb::enumerable_thread_specific<FileSearcher> searchers(
      [&] { return FileSearcher(control.chunk_size, stop); });
  const bool finished = run_on_pool(
      files.size(),
      [&](std::size_t begin, std::size_t end) {
        FileSearcher& searcher = searchers.local();
        for (std::size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
          slots[i] = read_file(searcher, files[i]);
        }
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
  return scan_files(files, control, [](FileSearcher& searcher, const std::string& path) {
    return searcher.summarize(path);
  });
}

std::optional<std::vector<ScannedFileResult>> DirectoryScanner::scan_parallel_with_regex(
    const std::vector<std::string>& files, const PatternSet& patterns, const ScanControl& control) {
  return scan_files(files, control, [&patterns](FileSearcher& searcher, const std::string& path) {
    return searcher.search(path, patterns);
  });
}

}  // namespace tarvex::scanner
