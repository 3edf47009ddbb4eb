// PersistentLedgerQueue: the offline journal of signed DAC blocks.
//
// The journal is a JSON-lines file (format and reading rules in
// ledger/json_line.hpp). The queue holds nothing but its path, which stays
// relative and is resolved against the current directory at every call; each
// operation opens the file anew and closes it before returning.
//
// Operations, in the order a host uses them:
//   enqueue_block()       appends one record with a single write() on a
//   enqueue_blocks()      descriptor opened O_APPEND (several records: one
//                         write of all their lines); the records are on disk
//                         when it returns (see Durability below). A journal whose
//                         last line lacks its line feed (a torn append) gets
//                         one first, so the new record never joins that line;
//                         a failed or short write truncates the file back to
//                         its size before the append, and the error is still
//                         returned.
//   count_pending() / get_pending_entries()
//                         read the whole journal; never fail and take no lock:
//                         a missing, unreadable or non-regular journal has no
//                         records, and a read error ends the reading with what
//                         was read so far.
//   mark_all_synced()     rewrites the journal to hold exactly the records that
//                         were pending, each marked synced, in file order.
//   mark_synced_through() the same for the pending records up to and including
//                         a given entry (the last one an uploader sent): the
//                         pending records after it stay pending, so a record
//                         queued after the uploader read the journal is never
//                         marked. An entry that is not pending marks nothing.
//
// Durability: an append returns once its lines are forced to disk
// (fdatasync). Appends to one journal file that arrive while a sync is under
// way wait for it to end and are then covered together by the next one (group
// commit): a burst of N appends costs about two syncs, not N. The wait is
// outside the journal's lock, so other writers go on appending meanwhile. A
// journal created by an append has its directory synced too, so its name
// survives a power cut along with its records.
//
// Crash safety: the rewrite goes to "<journal>.tmp" (created afresh beside
// the journal), is forced to disk, and is renamed over the journal; the
// directory is synced afterwards. A failure or a crash at any point leaves the
// old journal or the new one whole, never a mix or a truncated file.
//
// What may stand at the paths: the journal, "<journal>.lock" and
// "<journal>.tmp" are opened without following a symbolic link in their last
// component (O_NOFOLLOW) and with O_NONBLOCK, and must be regular files: a
// link, FIFO, socket, device or directory there makes an append or a rewrite
// fail (ELOOP for a link, EISDIR for a directory, "... is not a regular file"
// otherwise) and is left as it is. Links in the directories above are
// followed, so a linked working directory keeps working.
//
// Several writers: appends and rewrites coordinate through an advisory lock
// (flock) on "<journal>.lock": an append holds it for its open-write-close, a
// rewrite for its whole read-write-rename, so a record appended by another
// process or engine is never written into a file that a rewrite is about to
// replace. The lock file is opened for reading and writing only, and its
// permission bits follow the journal's: read and write for each of owner,
// group and others exactly where the journal is writable (a 0644 journal has
// a 0600 lock), so no one who may not write the journal can hold its lock. A
// lock file whose bits differ is set right when this process may change them
// (its owner, or root); a lock wider than the journal that cannot be narrowed
// is not trusted and the operation fails. Where the lock file cannot be
// created at all (EACCES, EROFS) or the file system has no locks, the
// operation goes ahead unlocked.
//
// Waiting for the lock is bounded: after LockWait::timeout (kLockTimeout by
// default) the operation fails with ETIMEDOUT. The wait polls, and between
// attempts asks LockWait::keep_going(), so a caller can stop it (Ctrl-C);
// the operation then fails with `interrupted` set.
//
// Errors come back as IoError values; nothing here throws except
// std::bad_alloc. Reading uses up to one thread per processor for large
// journals; the threads live only for the call, so a process may fork at any
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/json_line.hpp"

namespace tarvex::ledger {

inline constexpr const char* kJournalFileName = "ledger.journal";

// `directory` joined with the journal's file name.
[[nodiscard]] std::string journal_path_in(std::string_view directory);

// A failed I/O operation.
struct IoError {
  int os_error = 0;          // errno, or 0 for a failure that has no error number
  std::string message;       // overrides the system's description when not empty
  bool interrupted = false;  // LockWait::keep_going() asked to stop

  // "<description> (os error N)", or `message` when there is no error number.
  [[nodiscard]] std::string describe() const;
};

// How long an append or a rewrite waits for another holder of the journal's
// lock before failing with ETIMEDOUT.
inline constexpr std::chrono::milliseconds kLockTimeout{10'000};

// How an operation waits for the journal's lock.
struct LockWait {
  std::chrono::milliseconds timeout = kLockTimeout;
  // Asked between attempts (every few milliseconds); false stops the wait.
  std::function<bool()> keep_going;
};

struct MarkResult {
  std::size_t marked = 0;        // records rewritten as synced
  std::optional<IoError> error;  // set when the rewrite failed; the journal is unchanged
};

class PersistentLedgerQueue {
 public:
  // A queue with an empty path, for default-built records: every operation
  // behaves as for a missing file.
  PersistentLedgerQueue() = default;
  explicit PersistentLedgerQueue(std::string journal_path) : path_(std::move(journal_path)) {}

  const std::string& path() const noexcept { return path_; }

  // Appends `entry` as one line. On failure the journal is as it was (a line
  // feed ending a torn last line aside).
  [[nodiscard]] std::optional<IoError> enqueue_block(const DacJournalEntry& entry,
                                                     const LockWait& wait = {}) const;

  // Appends every entry of `entries` with one write and one sync; on failure
  // none of them is in the journal (a line feed ending a torn last line
  // aside).
  [[nodiscard]] std::optional<IoError> enqueue_blocks(std::span<const DacJournalEntry> entries,
                                                      const LockWait& wait = {}) const;

  // The pending records in file order.
  [[nodiscard]] std::vector<DacJournalEntry> get_pending_entries() const;

  // The number of pending records: the size of get_pending_entries() without
  // building the records.
  [[nodiscard]] std::size_t count_pending() const;

  // Rewrites the journal with the pending records marked synced; see above.
  [[nodiscard]] MarkResult mark_all_synced(const LockWait& wait = {}) const;

  // Rewrites the journal with the pending records up to and including the
  // first pending one whose entry ID is `entry_id` marked synced, the later
  // ones still pending and the records already synced dropped. Fails with
  // ENOENT, the journal unchanged, when no pending record has that ID.
  [[nodiscard]] MarkResult mark_synced_through(std::string_view entry_id,
                                               const LockWait& wait = {}) const;

 private:
  MarkResult rewrite(const std::string_view* through, const LockWait& wait) const;

  std::string path_;
};

}  // namespace tarvex::ledger
