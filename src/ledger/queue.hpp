// PersistentLedgerQueue: the offline journal of signed DAC blocks.
//
// The journal is a JSON-lines file (format and reading rules in
// ledger/json_line.hpp). The queue holds nothing but its path, which stays
// relative and is resolved against the current directory at every call; each
// operation opens the file anew and closes it before returning.
//
// Operations, in the order a host uses them:
//   enqueue_block()       appends one record with a single write() on a
//                         descriptor opened O_APPEND; the record is in the file
//                         (not forced to disk) when it returns.
//   count_pending() / get_pending_entries()
//                         read the whole journal; never fail: a missing or
//                         unreadable journal has no records, and a read error
//                         ends the reading with what was read so far.
//   mark_all_synced()     rewrites the journal to hold exactly the records that
//                         were pending, each marked synced, in file order.
//
// Crash safety: the rewrite goes to "<journal>.tmp" (created afresh beside
// the journal), is forced to disk, and is renamed over the journal; the
// directory is synced afterwards. A failure or a crash at any point leaves the
// old journal or the new one whole, never a mix or a truncated file. When the
// journal path is a symbolic link, the file it points to is replaced, not the
// link.
//
// Several writers: appends and rewrites coordinate through an advisory lock
// (flock) on "<journal>.lock": an append holds it for its open-write-close, a
// rewrite for its whole read-write-rename, so a record appended by another
// process or engine is never written into a file that a rewrite is about to
// replace. If the lock file cannot be opened or locked (a read-only directory,
// a file system without locks), the operation goes ahead unlocked: the lock is
// never the reason an operation fails.
//
// Errors come back as IoError values; nothing here throws except
// std::bad_alloc. Reading uses up to one thread per processor for large
// journals; the threads live only for the call, so a process may fork at any
// time.
#pragma once

#include <cstddef>
#include <optional>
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
  int os_error = 0;     // errno, or 0 for a failure that has no error number
  std::string message;  // the description when os_error is 0

  // "<description> (os error N)", or `message` when there is no error number.
  [[nodiscard]] std::string describe() const;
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

  // Appends `entry` as one line. On failure nothing is written when the open
  // failed; a failing write may have written part of the line (the reader
  // skips it).
  [[nodiscard]] std::optional<IoError> enqueue_block(const DacJournalEntry& entry) const;

  // The pending records in file order.
  [[nodiscard]] std::vector<DacJournalEntry> get_pending_entries() const;

  // The number of pending records: the size of get_pending_entries() without
  // building the records.
  [[nodiscard]] std::size_t count_pending() const;

  // Rewrites the journal with the pending records marked synced; see above.
  [[nodiscard]] MarkResult mark_all_synced() const;

 private:
  std::string path_;
};

}  // namespace tarvex::ledger
