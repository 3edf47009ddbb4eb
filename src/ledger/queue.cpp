#include "ledger/queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "common/regular_file.hpp"
#include "common/utf8.hpp"

namespace tarvex::ledger {

namespace {


// --- descriptors ---

UniqueFd open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

IoError os_error(int code) { return IoError{code, {}}; }

std::optional<IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return IoError{0, "failed to write whole buffer"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// --- the advisory lock ---

// Holds an exclusive flock on the journal's lock file for its lifetime, when
// it can be had. Failing to lock is not an error: the operation goes on
// unlocked (see the header).
class JournalLock {
 public:
  explicit JournalLock(const std::string& journal_path) {
    if (journal_path.empty()) return;  // a placeholder queue: nothing to lock
    const std::string lock_path = journal_path + ".lock";
    fd_ = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    if (!fd_) fd_ = open_retrying(lock_path.c_str(), O_RDONLY);  // flock needs no write access
    if (!fd_) return;
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd_ = UniqueFd();
  }
  // Closing the descriptor releases the lock.

 private:
  UniqueFd fd_;
};

// --- paths ---

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a rewrite must replace: `path` with symbolic links in its last
// component followed (a link may point at a file that does not exist yet).
std::string resolve_final_link(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {  // the usual SYMLOOP_MAX
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buffer) break;  // not a link, or absurd
    std::string link(buffer, static_cast<std::size_t>(n));
    if (!link.empty() && link.front() == '/') {
      target = std::move(link);
    } else {
      target = directory_of(target) + "/" + link;
    }
  }
  return target;
}

// --- reading ---

enum class Want {
  kCount,
  kEntries,
  kRewrite,
};

// What one stretch of complete lines gave.
struct PartResult {
  std::size_t pending = 0;
  std::vector<DacJournalEntry> entries;  // kEntries
  std::string rewritten;                 // kRewrite: the synced lines, in order
  std::exception_ptr failure;            // an allocation failure on a worker
};

constexpr std::string_view kPendingTail = "false}";
constexpr std::string_view kSyncedTail = "true}\n";

void read_line(std::string_view line, bool utf8_checked, Want want, JournalLineReader& reader,
               PartResult& result) {
  if (want == Want::kRewrite) {
    // A canonical pending line becomes its synced form by changing its tail;
    // the rest of its bytes are already what the writer would produce.
    const std::string_view body = strip_cr(line);
    if (utf8_checked || is_valid_utf8(line)) {
      if (std::optional<LineKind> kind = match_canonical(body)) {
        if (*kind == LineKind::kPending) {
          result.rewritten.append(body.substr(0, body.size() - kPendingTail.size()));
          result.rewritten += kSyncedTail;
          ++result.pending;
        }
        return;
      }
      utf8_checked = true;
    } else {
      return;
    }
    DacJournalEntry entry;
    if (reader.read(line, utf8_checked, &entry) == LineKind::kPending) {
      entry.is_synced = true;
      append_journal_line(result.rewritten, entry);
      ++result.pending;
    }
    return;
  }
  if (want == Want::kEntries) {
    DacJournalEntry entry;
    if (reader.read(line, utf8_checked, &entry) == LineKind::kPending) {
      result.entries.push_back(std::move(entry));
      ++result.pending;
    }
    return;
  }
  if (reader.read(line, utf8_checked) == LineKind::kPending) ++result.pending;
}

// Reads every line of `part`; the last one may lack its line feed.
void read_part(std::string_view part, Want want, JournalLineReader& reader,
               PartResult& result) noexcept {
  try {
    // Rewritten lines are at most as long as canonical ones, so this is
    // nearly always enough.
    if (want == Want::kRewrite) result.rewritten.reserve(part.size() + part.size() / 16);
    // One validation of the whole stretch usually vouches for every line.
    const bool all_utf8 = is_valid_utf8(part);
    while (!part.empty()) {
      const std::size_t end = part.find('\n');
      const std::string_view line = part.substr(0, end);
      read_line(line, all_utf8, want, reader, result);
      if (end == std::string_view::npos) break;
      part.remove_prefix(end + 1);
    }
  } catch (...) {
    result.failure = std::current_exception();
  }
}

// Stretches handed to one thread are at least this long: below it, starting
// a thread costs more than it saves.
constexpr std::size_t kMinPart = std::size_t{1} << 20;
constexpr std::size_t kBytesPerThread = std::size_t{4} << 20;

unsigned reading_threads() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

struct ScanOutcome {
  std::size_t pending = 0;
  std::optional<IoError> error;  // a read error (reading stopped) or the sink's error
};

using Sink = std::function<std::optional<IoError>(std::string_view)>;

// Writes one block's rewritten lines on a thread of its own while the caller
// reads and parses the next block, so reading and writing overlap; at most
// one block is in flight.
class BlockWriter {
 public:
  explicit BlockWriter(const Sink& sink) : sink_(sink) {}
  BlockWriter(const BlockWriter&) = delete;  // its thread refers to it
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() { join(); }

  // Waits for the block in flight; the first write error so far.
  [[nodiscard]] std::optional<IoError> wait() {
    join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return error_;
  }

  // The parts of the block written last, emptied but with their memory, for
  // the next block to fill (fresh memory costs a page fault per page). Call
  // after wait().
  std::vector<PartResult> recycle() {
    for (PartResult& part : parts_) {
      part.pending = 0;
      part.rewritten.clear();
    }
    return std::move(parts_);
  }

  // Writes `parts` in order; call after wait() reported no error.
  void start(std::vector<PartResult> parts) {
    parts_ = std::move(parts);
    try {
      thread_ = std::jthread([this] { write(); });
    } catch (const std::system_error&) {
      write();  // no thread to be had: write on the caller's
    }
  }

 private:
  void write() noexcept {
    try {
      for (const PartResult& part : parts_) {
        if (part.rewritten.empty()) continue;
        if ((error_ = sink_(part.rewritten))) break;
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  const Sink& sink_;
  std::vector<PartResult> parts_;
  std::optional<IoError> error_;
  std::exception_ptr failure_;
  std::jthread thread_;
};

// Reads `fd` to its end in large blocks, splits each block's complete lines
// among threads, and joins their results in file order: counts are added,
// entries appended to `entries`, rewritten lines handed to `sink` (on a
// writer thread, one block behind the reading).
ScanOutcome scan_journal(int fd, Want want, std::vector<DacJournalEntry>* entries,
                         const Sink* sink) {
  const unsigned threads = reading_threads();
  std::vector<JournalLineReader> readers(threads);
  const std::size_t block = kBytesPerThread * threads;
  // A small journal needs no block-sized buffer: size it by the file, with
  // room to see the end.
  std::size_t capacity = block;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    capacity = std::min(block, static_cast<std::size_t>(info.st_size) + (std::size_t{64} << 10));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t filled = 0;  // bytes in the buffer, from offset 0
  ScanOutcome outcome;
  bool at_end = false;
  std::optional<BlockWriter> writer;
  if (sink != nullptr) writer.emplace(*sink);
  std::vector<PartResult> spare;  // the memory of the block written before last

  while (!at_end) {
    if (filled == capacity) {
      // The buffer holds one partial line and nothing else: grow it.
      const std::size_t bigger_capacity = std::max(capacity * 2, block);
      auto bigger = std::make_unique_for_overwrite<char[]>(bigger_capacity);
      std::memcpy(bigger.get(), buffer.get(), filled);
      buffer = std::move(bigger);
      capacity = bigger_capacity;
    }
    while (filled < capacity) {
      const ssize_t n = ::read(fd, buffer.get() + filled, capacity - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        outcome.error = os_error(errno);
        at_end = true;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (outcome.error && want == Want::kRewrite) return outcome;  // nothing partial is written

    // Whole lines only, unless this is the end of the file.
    const std::string_view data(buffer.get(), filled);
    std::size_t usable = filled;
    if (!at_end) {
      const std::size_t last_feed = data.rfind('\n');
      if (last_feed == std::string_view::npos) continue;  // one line fills the buffer
      usable = last_feed + 1;
    } else if (outcome.error) {
      // A read error: the complete lines before it are read, a torn last
      // line is not.
      const std::size_t last_feed = data.rfind('\n');
      usable = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    }

    // Split at line feeds into one stretch per thread.
    const std::size_t parts_wanted =
        std::clamp<std::size_t>(usable / kMinPart, 1, static_cast<std::size_t>(threads));
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t k = 1; k <= parts_wanted && start < usable; ++k) {
      std::size_t end = usable;
      if (k < parts_wanted) {
        const std::size_t feed = data.find('\n', std::max(start, usable * k / parts_wanted));
        end = feed == std::string_view::npos || feed >= usable ? usable : feed + 1;
      }
      parts.push_back(data.substr(start, end - start));
      start = end;
    }

    std::vector<PartResult> results = std::move(spare);
    results.resize(parts.size());
    {
      std::vector<std::jthread> workers;
      workers.reserve(parts.size());
      std::size_t inline_from = parts.size();  // parts no thread could be started for
      for (std::size_t k = 1; k < parts.size(); ++k) {
        try {
          workers.emplace_back([&, k] { read_part(parts[k], want, readers[k], results[k]); });
        } catch (const std::system_error&) {
          inline_from = k;
          break;
        }
      }
      if (!parts.empty()) read_part(parts[0], want, readers[0], results[0]);
      for (std::size_t k = inline_from; k < parts.size(); ++k) {
        read_part(parts[k], want, readers[k], results[k]);
      }
    }  // joined here

    for (PartResult& result : results) {
      if (result.failure) std::rethrow_exception(result.failure);
      outcome.pending += result.pending;
      if (entries != nullptr) {
        std::move(result.entries.begin(), result.entries.end(), std::back_inserter(*entries));
      }
    }
    if (writer) {
      // The previous block has been written while this one was parsed.
      if ((outcome.error = writer->wait())) return outcome;
      spare = writer->recycle();
      writer->start(std::move(results));
    }

    // Keep the unread tail (a partial line) for the next round.
    std::memmove(buffer.get(), buffer.get() + usable, filled - usable);
    filled -= usable;
  }
  if (writer) outcome.error = writer->wait();
  return outcome;
}

// Opens the journal for reading, or nothing when it cannot be opened.
// O_NONBLOCK keeps a FIFO put in the journal's place from blocking the caller;
// regular files ignore it.
UniqueFd open_for_reading(const std::string& path) {
  return open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
}

// Starts writing a range of the new journal to disk without waiting, so that
// the disk works while the rest is produced and the final fsync has little
// left to do. Only a hint: where it is missing or fails, fsync does it all.
void start_writeback([[maybe_unused]] int fd, [[maybe_unused]] off_t offset,
                     [[maybe_unused]] std::size_t length) noexcept {
#if defined(__linux__)
  (void)::sync_file_range(fd, offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
}

// Forces the directory entry of a rename to disk. Failures are ignored: the
// rename has already happened, so the records are marked either way; only its
// durability across a power cut is at stake, and some file systems refuse to
// sync a directory at all.
void sync_directory(const std::string& directory) noexcept {
  UniqueFd dir = open_retrying(directory.c_str(), O_RDONLY);
  if (dir) (void)::fsync(dir.get());
}

}  // namespace

std::string journal_path_in(std::string_view directory) {
  std::string path(directory);
  path += '/';
  path += kJournalFileName;
  return path;
}

std::string IoError::describe() const {
  if (os_error == 0) return message;
  return std::system_category().message(os_error) + " (os error " + std::to_string(os_error) + ")";
}

std::optional<IoError> PersistentLedgerQueue::enqueue_block(const DacJournalEntry& entry) const {
  std::string line;
  append_journal_line(line, entry);
  // The lock is taken before the open: a rewrite that holds it may be about
  // to rename a new file over the one this open would find.
  JournalLock lock(path_);
  UniqueFd fd = open_retrying(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return os_error(errno);
  if (std::optional<IoError> error = write_all(fd.get(), line)) return error;
  if (const int error = fd.close_checked()) return os_error(error);
  return std::nullopt;
}

std::vector<DacJournalEntry> PersistentLedgerQueue::get_pending_entries() const {
  std::vector<DacJournalEntry> entries;
  UniqueFd fd = open_for_reading(path_);
  if (fd) (void)scan_journal(fd.get(), Want::kEntries, &entries, nullptr);
  return entries;
}

std::size_t PersistentLedgerQueue::count_pending() const {
  UniqueFd fd = open_for_reading(path_);
  if (!fd) return 0;
  return scan_journal(fd.get(), Want::kCount, nullptr, nullptr).pending;
}

MarkResult PersistentLedgerQueue::mark_all_synced() const {
  MarkResult result;
  auto fail = [&](IoError error) {
    result.marked = 0;
    result.error = std::move(error);
    return result;
  };

  JournalLock lock(path_);
  const std::string target = resolve_final_link(path_);
  const std::string temporary = target + ".tmp";

  UniqueFd in = open_for_reading(target);
  struct stat journal_stat {};
  const bool exists = in && ::fstat(in.get(), &journal_stat) == 0;
  if (!in && errno != ENOENT) return fail(os_error(errno));  // unreadable: keep it as it is

  // A leftover from an interrupted flush (or anything else of that name) is
  // removed and the file made anew, so the open never follows a link there.
  (void)::unlink(temporary.c_str());
  UniqueFd out = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return fail(os_error(errno));
  auto discard = [&](IoError error) {
    out = UniqueFd();
    (void)::unlink(temporary.c_str());
    return fail(std::move(error));
  };

  if (in) {
    off_t written = 0;
    const Sink sink = [&](std::string_view bytes) -> std::optional<IoError> {
      if (std::optional<IoError> error = write_all(out.get(), bytes)) return error;
      start_writeback(out.get(), written, bytes.size());
      written += static_cast<off_t>(bytes.size());
      return std::nullopt;
    };
    ScanOutcome scan = scan_journal(in.get(), Want::kRewrite, nullptr, &sink);
    if (scan.error) return discard(std::move(*scan.error));
    result.marked = scan.pending;
  }
  // The rewrite keeps the journal's permission bits, as rewriting it in place
  // would.
  if (exists) (void)::fchmod(out.get(), journal_stat.st_mode & 07777);
  if (::fsync(out.get()) != 0) return discard(os_error(errno));
  if (const int error = out.close_checked()) return discard(os_error(error));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(os_error(errno));
  sync_directory(directory_of(target));
  return result;
}

}  // namespace tarvex::ledger
