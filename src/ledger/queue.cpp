#include "ledger/queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The journal's three files are opened without following a final link and
// without blocking (a FIFO in their place must not hang the caller).
constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

IoError not_regular(const std::string& path) {
  return IoError{0, file_name_of(path) + " is not a regular file"};
}

// fstat() of an opened journal file; an error unless it is a regular file.
std::optional<IoError> check_regular(int fd, const std::string& path, struct stat& info) {
  if (::fstat(fd, &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return not_regular(path);
  return std::nullopt;
}

// The lock's permission bits for a journal with `journal_mode`: read and
// write for each class that may write the journal.
mode_t lock_mode_for(mode_t journal_mode) {
  const mode_t writable = journal_mode & 0222;
  return writable | (writable << 1);
}

// Sleeps `ms` milliseconds; EINTR ends the sleep early (the caller polls).
void nap(int ms) noexcept {
  const timespec pause{0, static_cast<long>(ms) * 1'000'000L};
  (void)::nanosleep(&pause, nullptr);
}

// Holds an exclusive flock on the journal's lock file for its lifetime (see
// the header for the rules on its type, permissions and wait).
class JournalLock {
 public:
  JournalLock() = default;
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
  // Closing every descriptor on the lock releases it.
  ~JournalLock() {
    if (waiter_) {
      std::lock_guard hold(waiter_->mutex);  // the waiter is done: it had the lock
      waiter_->fd = UniqueFd();
    }
  }

  // Opens (or creates) the lock and waits for it; an error when the
  // operation must not go ahead.
  std::optional<IoError> acquire(const std::string& journal_path, const LockWait& wait) {
    if (journal_path.empty()) return std::nullopt;  // a placeholder queue: nothing to lock
    const std::string lock_path = journal_path + ".lock";
    fd_ = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | kNoFollow, 0666);
    if (!fd_) {
      const int error = errno;
      // A directory where the lock cannot be created: go ahead unlocked.
      if (error == EACCES || error == EROFS) return std::nullopt;
      return os_error(error);
    }
    struct stat info {};
    if (std::optional<IoError> error = check_regular(fd_.get(), lock_path, info)) {
      fd_ = UniqueFd();
      return error;
    }
    lock_path_ = lock_path;
    lock_mode_ = info.st_mode & 07777;
    struct stat journal_info {};
    if (::fstatat(AT_FDCWD, journal_path.c_str(), &journal_info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(journal_info.st_mode)) {
      if (std::optional<IoError> error = match_journal(journal_info.st_mode)) {
        fd_ = UniqueFd();
        return error;
      }
    }
    return wait_for_lock(wait);
  }

  // Sets the lock's bits from the journal's mode; a lock wider than the
  // journal that this process cannot narrow is refused. Called again once an
  // operation has created the journal.
  std::optional<IoError> match_journal(mode_t journal_mode) {
    if (!fd_) return std::nullopt;
    const mode_t wanted = lock_mode_for(journal_mode);
    if (lock_mode_ == wanted) return std::nullopt;
    if (::fchmod(fd_.get(), wanted) == 0) {
      lock_mode_ = wanted;
      return std::nullopt;
    }
    // Narrower keeps out no one who may not write the journal.
    if ((lock_mode_ & ~wanted) == 0) return std::nullopt;
    return IoError{EPERM, file_name_of(lock_path_) +
                              " is open to users who may not write the journal"};
  }

 private:
  // A blocking flock() on a thread of its own, so the caller can give up on
  // it: the kernel wakes a blocked waiter when the holder lets go, which
  // polling with LOCK_NB would not (a holder that locks again at once would
  // starve it). A waiter given up on keeps waiting, and lets go as soon as
  // it gets the lock.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool abandoned = false;
    int error = 0;  // flock's errno, 0 when locked
    UniqueFd fd;    // a duplicate of the lock's descriptor
  };

  // Waiters given up on and still blocked; beyond kMaxAbandoned, waits poll.
  static inline std::atomic<int> abandoned_{0};
  static constexpr int kMaxAbandoned = 64;

  static void block_on(const std::shared_ptr<Waiter>& waiter) noexcept {
    int rc;
    do {
      rc = ::flock(waiter->fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    std::lock_guard hold(waiter->mutex);
    waiter->done = true;
    waiter->error = error;
    if (waiter->abandoned) {
      waiter->fd = UniqueFd();  // releases the lock no one wants any more
      --abandoned_;
    }
    waiter->done_changed.notify_all();
  }

  // Starts a blocking waiter on a duplicate of fd_, or nothing (the caller
  // then polls).
  std::shared_ptr<Waiter> start_waiter() {
    if (abandoned_.load() >= kMaxAbandoned) return nullptr;
    auto waiter = std::make_shared<Waiter>();
    waiter->fd = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!waiter->fd) return nullptr;
    try {
      std::thread([waiter] { block_on(waiter); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return waiter;
  }

  // Gives up on a waiter: the lock is released once it is had (the waiter's
  // descriptor is the last one on it after fd_ closes).
  void abandon() {
    fd_ = UniqueFd();
    if (!waiter_) return;
    {
      std::lock_guard hold(waiter_->mutex);
      if (waiter_->done) {
        waiter_->fd = UniqueFd();
      } else {
        waiter_->abandoned = true;
        ++abandoned_;
      }
    }
    waiter_.reset();
  }

  std::optional<IoError> wait_for_lock(const LockWait& wait) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + wait.timeout;
    int pause_ms = 1;
    for (;;) {
      int error = 0;
      if (waiter_) {
        std::unique_lock hold(waiter_->mutex);
        if (waiter_->done_changed.wait_for(hold, std::chrono::milliseconds(20),
                                           [&] { return waiter_->done; })) {
          if (waiter_->error == 0) return std::nullopt;
          error = waiter_->error;
        } else {
          error = EWOULDBLOCK;
        }
      } else if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        return std::nullopt;
      } else {
        error = errno;
      }
      if (error != EWOULDBLOCK && error != EINTR) {
        abandon();
        // A file system without locks: go ahead unlocked.
        if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
          return std::nullopt;
        }
        return os_error(error);
      }
      if (wait.keep_going && !wait.keep_going()) {
        abandon();
        IoError stopped = os_error(EINTR);
        stopped.interrupted = true;
        return stopped;
      }
      if (Clock::now() >= deadline) {
        abandon();
        const auto seconds = std::chrono::duration<double>(wait.timeout).count();
        char text[128];
        std::snprintf(text, sizeof text,
                      "timed out after %g s waiting for the journal's lock, held by another "
                      "process",
                      seconds);
        return IoError{ETIMEDOUT, text};
      }
      if (!waiter_) {
        waiter_ = start_waiter();
        if (!waiter_) {
          nap(pause_ms);
          pause_ms = std::min(pause_ms * 2, 20);
        }
      }
    }
  }

  std::shared_ptr<Waiter> waiter_;  // set while a blocking waiter runs or holds the lock
  UniqueFd fd_;
  std::string lock_path_;
  mode_t lock_mode_ = 0;
};

// --- paths ---

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

void read_line(std::string_view line, bool utf8_checked, Want want, PartResult& result) {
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
    if (read_journal_line(line, utf8_checked, &entry) == LineKind::kPending) {
      entry.is_synced = true;
      append_journal_line(result.rewritten, entry);
      ++result.pending;
    }
    return;
  }
  if (want == Want::kEntries) {
    DacJournalEntry entry;
    if (read_journal_line(line, utf8_checked, &entry) == LineKind::kPending) {
      result.entries.push_back(std::move(entry));
      ++result.pending;
    }
    return;
  }
  if (read_journal_line(line, utf8_checked) == LineKind::kPending) ++result.pending;
}

// Reads every line of `part`; the last one may lack its line feed.
void read_part(std::string_view part, Want want, PartResult& result) noexcept {
  try {
    // Rewritten lines are at most as long as canonical ones, so this is
    // nearly always enough.
    if (want == Want::kRewrite) result.rewritten.reserve(part.size() + part.size() / 16);
    // One validation of the whole stretch usually vouches for every line.
    const bool all_utf8 = is_valid_utf8(part);
    while (!part.empty()) {
      const std::size_t end = part.find('\n');
      const std::string_view line = part.substr(0, end);
      read_line(line, all_utf8, want, result);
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
          workers.emplace_back([&, k] { read_part(parts[k], want, results[k]); });
        } catch (const std::system_error&) {
          inline_from = k;
          break;
        }
      }
      if (!parts.empty()) read_part(parts[0], want, results[0]);
      for (std::size_t k = inline_from; k < parts.size(); ++k) {
        read_part(parts[k], want, results[k]);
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

// Opens the journal for reading, or nothing when it cannot be opened (errno
// set) or is not a regular file (errno 0). O_NONBLOCK keeps a FIFO put in the
// journal's place from blocking the caller; regular files ignore it.
UniqueFd open_for_reading(const std::string& path) {
  UniqueFd fd = open_retrying(path.c_str(), O_RDONLY | kNoFollow);
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    errno = 0;
    return UniqueFd();
  }
  return fd;
}

// Reads `fd` from its offset to its end into `out`.
std::optional<IoError> read_whole(int fd, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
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


// --- group commit ---

// What the appends of one process know about syncing one journal file
// (keyed by device and inode, so a flush that renames a new file into place
// starts a new count): appends are numbered as they finish writing, and
// `synced` is the highest number a finished fdatasync covers.
struct SyncState {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t written = 0;
  std::uint64_t synced = 0;
  bool syncing = false;
  int users = 0;  // appends between note_written() and wait_synced()'s end
};

using FileKey = std::pair<dev_t, ino_t>;

std::mutex g_sync_states_mutex;
std::map<FileKey, std::shared_ptr<SyncState>>& sync_states() {
  static auto* states = new std::map<FileKey, std::shared_ptr<SyncState>>();
  return *states;
}

// Records that an append to the file `key` has written its lines; returns
// the state and the append's number. Called under the journal's lock, after
// the write returned.
std::pair<std::shared_ptr<SyncState>, std::uint64_t> note_written(const FileKey& key) {
  std::shared_ptr<SyncState> state;
  {
    std::lock_guard hold(g_sync_states_mutex);
    std::shared_ptr<SyncState>& slot = sync_states()[key];
    if (!slot) slot = std::make_shared<SyncState>();
    state = slot;
  }
  std::lock_guard hold(state->mutex);
  ++state->users;
  return {state, ++state->written};
}

// Returns once a sync begun after append `number` wrote has ended: this
// caller runs it when no other one is under way, else waits for the one
// under way and, when that began too early, for the next. A failed sync
// fails the append that ran it; the others waiting try again themselves.
std::optional<IoError> wait_synced(const FileKey& key, const std::shared_ptr<SyncState>& state,
                                   std::uint64_t number, int fd) {
  std::optional<IoError> failure;
  {
    std::unique_lock hold(state->mutex);
    while (state->synced < number) {
      if (state->syncing) {
        state->changed.wait(hold);
        continue;
      }
      state->syncing = true;
      const std::uint64_t covered = state->written;
      hold.unlock();
      int rc;
      do {
        rc = ::fdatasync(fd);
      } while (rc != 0 && errno == EINTR);
      const int error = rc == 0 ? 0 : errno;
      hold.lock();
      state->syncing = false;
      if (error == 0) state->synced = std::max(state->synced, covered);
      state->changed.notify_all();
      if (error != 0) {
        failure = os_error(error);
        break;
      }
    }
    --state->users;
    if (state->users > 0) return failure;
  }
  std::lock_guard hold(g_sync_states_mutex);
  auto found = sync_states().find(key);
  if (found != sync_states().end() && found->second == state) {
    std::lock_guard inner(state->mutex);
    if (state->users == 0) sync_states().erase(found);
  }
  return failure;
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
  const std::string text = message.empty() ? std::system_category().message(os_error) : message;
  return text + " (os error " + std::to_string(os_error) + ")";
}

std::optional<IoError> PersistentLedgerQueue::enqueue_block(const DacJournalEntry& entry,
                                                            const LockWait& wait) const {
  return enqueue_blocks(std::span<const DacJournalEntry>(&entry, 1), wait);
}

std::optional<IoError> PersistentLedgerQueue::enqueue_blocks(
    std::span<const DacJournalEntry> entries, const LockWait& wait) const {
  std::string line;
  for (const DacJournalEntry& entry : entries) append_journal_line(line, entry);
  UniqueFd fd;
  FileKey key;
  bool created = false;
  {
    // The lock is taken before the open: a rewrite that holds it may be
    // about to rename a new file over the one this open would find.
    JournalLock lock;
    if (std::optional<IoError> error = lock.acquire(path_, wait)) return error;
    // Opened for reading too, to see the journal's last byte; a journal that
    // may be written but not read is opened write-only.
    bool readable = true;
    fd = open_retrying(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | kNoFollow, 0666);
    if (!fd && errno == EACCES) {
      readable = false;
      fd = open_retrying(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | kNoFollow, 0666);
    }
    if (!fd) return os_error(errno);
    struct stat info {};
    if (std::optional<IoError> error = check_regular(fd.get(), path_, info)) return error;
    key = FileKey(info.st_dev, info.st_ino);
    // A journal this append created: the lock follows its bits from now on,
    // and its directory entry is synced with the records.
    if (info.st_size == 0) {
      (void)lock.match_journal(info.st_mode);
      created = true;
    }

    // A last line without its line feed (an append torn by a full disk or a
    // kill) is ended first, so that this record stays a line of its own. A
    // journal that cannot be read gets the line feed whenever it is not
    // empty: an empty line is no record and goes at the next flush.
    const off_t size_before = info.st_size;
    if (size_before > 0) {
      char last = 0;
      if (readable) {
        ssize_t n;
        do {
          n = ::pread(fd.get(), &last, 1, size_before - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return os_error(errno);
      }
      if (last != '\n') line.insert(line.begin(), '\n');
    }
    if (std::optional<IoError> error = write_all(fd.get(), line)) {
      // Take back whatever part of the lines went in.
      (void)::ftruncate(fd.get(), size_before);
      return error;
    }
  }
  // Outside the lock: other writers append while this one waits for the disk.
  auto [state, number] = note_written(key);
  if (std::optional<IoError> error = wait_synced(key, state, number, fd.get())) return error;
  if (created) sync_directory(directory_of(path_));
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

MarkResult PersistentLedgerQueue::mark_all_synced(const LockWait& wait) const {
  return rewrite(nullptr, wait);
}

MarkResult PersistentLedgerQueue::mark_synced_through(std::string_view entry_id,
                                                      const LockWait& wait) const {
  return rewrite(&entry_id, wait);
}

MarkResult PersistentLedgerQueue::rewrite(const std::string_view* through,
                                          const LockWait& wait) const {
  MarkResult result;
  auto fail = [&](IoError error) {
    result.marked = 0;
    result.error = std::move(error);
    return result;
  };

  JournalLock lock;
  if (std::optional<IoError> error = lock.acquire(path_, wait)) return fail(std::move(*error));
  const std::string& target = path_;
  const std::string temporary = target + ".tmp";

  UniqueFd in = open_retrying(target.c_str(), O_RDONLY | kNoFollow);
  if (!in && errno != ENOENT) return fail(os_error(errno));  // unreadable: keep it as it is
  struct stat journal_stat {};
  if (in) {
    if (std::optional<IoError> error = check_regular(in.get(), target, journal_stat)) {
      return fail(std::move(*error));
    }
  }
  const bool exists = static_cast<bool>(in);

  // A leftover from an interrupted flush (a regular file) is removed and the
  // file made anew (O_EXCL: the open never follows a link there). Anything
  // else of that name (a symbolic link, FIFO, socket, device, directory) is
  // not ours to remove: refused, and left alone.
  struct stat leftover {};
  if (::lstat(temporary.c_str(), &leftover) == 0) {
    if (S_ISLNK(leftover.st_mode)) return fail(os_error(ELOOP));
    if (S_ISDIR(leftover.st_mode)) return fail(os_error(EISDIR));
    if (!S_ISREG(leftover.st_mode)) return fail(not_regular(temporary));
    (void)::unlink(temporary.c_str());
  }
  UniqueFd out =
      open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollow, 0666);
  if (!out) return fail(os_error(errno));
  auto discard = [&](IoError error) {
    out = UniqueFd();
    (void)::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  struct stat temporary_stat {};
  if (std::optional<IoError> error = check_regular(out.get(), temporary, temporary_stat)) {
    return discard(std::move(*error));
  }

  if (through != nullptr) {
    // Up to one given record: read in order, one line at a time (an
    // uploader's journal holds what is waiting to be sent, not years).
    std::string data;
    if (in) {
      if (std::optional<IoError> error = read_whole(in.get(), data)) {
        return discard(std::move(*error));
      }
    }
    std::string kept;
    bool reached = false;
    std::size_t marked = 0;
    std::string_view rest(data);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view raw = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      DacJournalEntry entry;
      if (read_journal_line(raw, false, &entry) != LineKind::kPending) continue;
      if (!reached) {
        entry.is_synced = true;
        ++marked;
        reached = entry.entry_id == *through;
      }
      append_journal_line(kept, entry);
    }
    if (!reached) {
      return discard(IoError{ENOENT, "no pending record " + std::string(*through) +
                                         " in the journal"});
    }
    if (std::optional<IoError> error = write_all(out.get(), kept)) {
      return discard(std::move(*error));
    }
    result.marked = marked;
  } else if (in) {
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
  if (exists) {
    (void)::fchmod(out.get(), journal_stat.st_mode & 07777);
  } else {
    (void)lock.match_journal(temporary_stat.st_mode);  // the journal this flush creates
  }
  if (::fsync(out.get()) != 0) return discard(os_error(errno));
  if (const int error = out.close_checked()) return discard(os_error(error));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(os_error(errno));
  sync_directory(directory_of(target));
  return result;
}

}  // namespace tarvex::ledger
