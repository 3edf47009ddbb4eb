// PersistentLedgerQueue against real files: the append/flush sequence, large
// journals read by several threads, and the failures a rewrite must survive.
#include "ledger/queue.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::ledger {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

DacJournalEntry block(int n, bool synced = false) {
  return DacJournalEntry{"blk-" + std::to_string(n), "2026-12-14T18:43:32." + std::to_string(n) + "Z",
                         std::string(64, 'a'), std::string(64, 'f'), synced};
}

std::string line_of(const DacJournalEntry& e) {
  std::string out;
  append_journal_line(out, e);
  return out;
}

class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvex-ledger-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / ".tarvex");
    journal_ = root_ / ".tarvex" / "ledger.journal";
  }
  void TearDown() override { fs::remove_all(root_); }

  PersistentLedgerQueue queue() const { return PersistentLedgerQueue(journal_.string()); }

  fs::path root_;
  fs::path journal_;
};

TEST_F(QueueTest, AppendCountFlushSequence) {
  const PersistentLedgerQueue q = queue();
  EXPECT_EQ(q.count_pending(), 0u);
  EXPECT_FALSE(fs::exists(journal_));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q.enqueue_block(block(i)));
  EXPECT_EQ(q.count_pending(), 3u);
  EXPECT_EQ(read_file(journal_), line_of(block(0)) + line_of(block(1)) + line_of(block(2)));
  EXPECT_EQ(q.get_pending_entries(), (std::vector{block(0), block(1), block(2)}));

  MarkResult flushed = q.mark_all_synced();
  ASSERT_FALSE(flushed.error);
  EXPECT_EQ(flushed.marked, 3u);
  EXPECT_EQ(read_file(journal_),
            line_of(block(0, true)) + line_of(block(1, true)) + line_of(block(2, true)));
  EXPECT_EQ(q.count_pending(), 0u);

  ASSERT_FALSE(q.enqueue_block(block(3)));
  EXPECT_EQ(q.mark_all_synced().marked, 1u);
  EXPECT_EQ(read_file(journal_), line_of(block(3, true)));
  EXPECT_EQ(q.mark_all_synced().marked, 0u);
  EXPECT_EQ(read_file(journal_), "");
  EXPECT_FALSE(fs::exists(journal_.string() + ".tmp"));
}

// Marking up to the last record an uploader sent leaves the ones queued
// after it pending; an entry that is not pending marks nothing.
TEST_F(QueueTest, MarkSyncedThroughStopsAtTheGivenRecord) {
  const PersistentLedgerQueue q = queue();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(q.enqueue_block(block(i)));
  const MarkResult first = q.mark_synced_through("blk-1");
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.marked, 2u);
  EXPECT_EQ(read_file(journal_),
            line_of(block(0, true)) + line_of(block(1, true)) + line_of(block(2)) +
                line_of(block(3)));
  // Records already synced are dropped by the next rewrite, as by a flush.
  ASSERT_FALSE(q.enqueue_block(block(4)));
  const MarkResult second = q.mark_synced_through("blk-3");
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.marked, 2u);
  EXPECT_EQ(read_file(journal_),
            line_of(block(2, true)) + line_of(block(3, true)) + line_of(block(4)));

  const std::string before = read_file(journal_);
  for (const char* absent : {"blk-3", "blk-9", ""}) {
    const MarkResult refused = q.mark_synced_through(absent);
    ASSERT_TRUE(refused.error) << absent;
    EXPECT_EQ(refused.error->os_error, ENOENT);
    EXPECT_EQ(refused.marked, 0u);
    EXPECT_EQ(read_file(journal_), before);
  }
}

// Appends from many threads at once are all in the journal, each line whole,
// whether they went in one by one or several at a time.
TEST_F(QueueTest, ConcurrentAppendsShareSyncsAndLoseNothing) {
  const PersistentLedgerQueue q = queue();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * 1000 + i;
        if (i % 5 == 0) {
          const DacJournalEntry pair[] = {block(n), block(n + 500)};
          ASSERT_FALSE(q.enqueue_blocks(pair));
        } else {
          ASSERT_FALSE(q.enqueue_block(block(n)));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(q.count_pending(), static_cast<std::size_t>(kThreads * (kEach + kEach / 5)));
}

TEST_F(QueueTest, FlushWithoutJournalCreatesAnEmptyOne) {
  const MarkResult flushed = queue().mark_all_synced();
  ASSERT_FALSE(flushed.error);
  EXPECT_EQ(flushed.marked, 0u);
  EXPECT_TRUE(fs::is_regular_file(journal_));
  EXPECT_EQ(fs::file_size(journal_), 0u);
}

TEST_F(QueueTest, FlushRewritesOnlyPendingRecordsInCanonicalForm) {
  write_file(journal_,
             "garbage\n"
             "[\"a\",\"t\",\"h\",\"s\",false]\r\n" +
                 line_of(block(1, true)) +
                 "{\"is_synced\":false,\"x\":[1e400],\"signature\":\"s\",\"chain_hash\":\"h\","
                 "\"timestamp_utc\":\"t\",\"entry_id\":\"\\u0041\"}\n"
                 "\xff\xfe\n" +
                 line_of(block(2)) + "\r\n" +
                 "[\"z\",\"t\",\"h\",\"s\",false]");  // last line without a line feed
  const PersistentLedgerQueue q = queue();
  EXPECT_EQ(q.count_pending(), 4u);
  ASSERT_EQ(q.mark_all_synced().marked, 4u);
  EXPECT_EQ(read_file(journal_),
            line_of({"a", "t", "h", "s", true}) + line_of({"A", "t", "h", "s", true}) +
                line_of(block(2, true)) + line_of({"z", "t", "h", "s", true}));
}

// Enough records, with odd lines among them, that the reading is split over
// threads and read in several blocks: the result must not depend on where the
// splits fall.
TEST_F(QueueTest, LargeJournalReadsTheSameAsLineByLine) {
  std::string content;
  std::string expected_rewrite;
  std::vector<DacJournalEntry> expected;
  for (int i = 0; i < 200000; ++i) {
    DacJournalEntry e = block(i, i % 7 == 0);
    switch (i % 1000) {
      case 13: content += "not a record\n"; break;
      case 14: content += "\xc3(\n"; break;  // not UTF-8
      case 15: content += "\n"; break;
      default: break;
    }
    if (i % 1000 == 500) {
      content += "[\"" + e.entry_id + "\",\"" + e.timestamp_utc + "\",\"" + e.chain_hash + "\",\"" +
                 e.signature + (e.is_synced ? "\",true]\r\n" : "\",false]\r\n");
    } else {
      content += line_of(e);
    }
    if (!e.is_synced) {
      expected.push_back(e);
      e.is_synced = true;
      expected_rewrite += line_of(e);
    }
  }
  ASSERT_GT(content.size(), std::size_t{40} << 20);  // beyond one read block
  write_file(journal_, content);
  const PersistentLedgerQueue q = queue();
  EXPECT_EQ(q.count_pending(), expected.size());
  EXPECT_EQ(q.get_pending_entries(), expected);
  ASSERT_EQ(q.mark_all_synced().marked, expected.size());
  EXPECT_EQ(read_file(journal_), expected_rewrite);
}

TEST_F(QueueTest, LineLongerThanTheReadBlock) {
  const std::string huge(std::size_t{48} << 20, 'x');
  DacJournalEntry big = block(1);
  big.signature = huge;
  write_file(journal_, line_of(block(0)) + line_of(big) + huge + "\n" + line_of(block(2)));
  const PersistentLedgerQueue q = queue();
  EXPECT_EQ(q.count_pending(), 3u);
  ASSERT_EQ(q.mark_all_synced().marked, 3u);
  big.is_synced = true;
  EXPECT_EQ(read_file(journal_), line_of(block(0, true)) + line_of(big) + line_of(block(2, true)));
}

TEST_F(QueueTest, MissingDirectoryReportsTheOsError) {
  fs::remove_all(root_ / ".tarvex");
  const PersistentLedgerQueue q = queue();
  const std::optional<IoError> append = q.enqueue_block(block(0));
  ASSERT_TRUE(append);
  EXPECT_EQ(append->os_error, ENOENT);
  EXPECT_EQ(append->describe(), "No such file or directory (os error 2)");
  EXPECT_EQ(q.count_pending(), 0u);
  const MarkResult flushed = q.mark_all_synced();
  ASSERT_TRUE(flushed.error);
  EXPECT_EQ(flushed.error->describe(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / ".tarvex"));
}

TEST_F(QueueTest, JournalThatIsADirectory) {
  fs::create_directory(journal_);
  write_file(journal_ / "inside", "x");
  const PersistentLedgerQueue q = queue();
  EXPECT_EQ(q.count_pending(), 0u);
  EXPECT_TRUE(q.get_pending_entries().empty());
  const std::optional<IoError> append = q.enqueue_block(block(0));
  ASSERT_TRUE(append);
  EXPECT_EQ(append->os_error, EISDIR);
  const MarkResult flushed = q.mark_all_synced();
  ASSERT_TRUE(flushed.error);
  EXPECT_EQ(flushed.error->describe(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(journal_ / "inside"), "x");
  EXPECT_FALSE(fs::exists(journal_.string() + ".tmp"));
}

// A link at the journal's path is refused, never followed: neither an append
// nor a flush touches the file it points to.
TEST_F(QueueTest, LinkAtTheJournalPathIsRefused) {
  fs::create_directory(root_ / "elsewhere");
  const fs::path real = root_ / "elsewhere" / "real.journal";
  write_file(real, line_of(block(0)));
  fs::create_symlink("../elsewhere/real.journal", journal_);
  const PersistentLedgerQueue q = queue();
  EXPECT_EQ(q.count_pending(), 0u);
  const std::optional<IoError> append = q.enqueue_block(block(1));
  ASSERT_TRUE(append);
  EXPECT_EQ(append->os_error, ELOOP);
  const MarkResult flushed = q.mark_all_synced();
  ASSERT_TRUE(flushed.error);
  EXPECT_EQ(flushed.error->os_error, ELOOP);
  EXPECT_TRUE(fs::is_symlink(journal_));
  EXPECT_EQ(read_file(real), line_of(block(0)));

  // A link to nowhere: nothing is created where it points.
  fs::remove(real);
  EXPECT_TRUE(q.enqueue_block(block(1)));
  EXPECT_TRUE(q.mark_all_synced().error);
  EXPECT_FALSE(fs::exists(real));
}

// A journal whose last line lost its line feed gets one before the next
// record; without it the record would join the torn line and both be lost.
TEST_F(QueueTest, AppendEndsATornLastLineFirst) {
  write_file(journal_, line_of(block(0)).substr(0, line_of(block(0)).size() - 1));
  const PersistentLedgerQueue q = queue();
  ASSERT_FALSE(q.enqueue_block(block(1)));
  EXPECT_EQ(read_file(journal_), line_of(block(0)) + line_of(block(1)));
  EXPECT_EQ(q.count_pending(), 2u);
}

// An append that cannot write its whole line (the file-size limit stops it
// part-way, as a full disk would) takes back the part written.
TEST_F(QueueTest, FailedAppendTakesItsPartBack) {
  const std::string content = line_of(block(0));
  write_file(journal_, content);
  const PersistentLedgerQueue q = queue();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    DacJournalEntry big = block(1);
    big.signature = std::string(8192, 's');
    const std::optional<IoError> error = q.enqueue_block(big);
    ::_exit(error && error->os_error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(journal_), content);
}

// A symbolic link where the flush's temporary goes is neither followed nor
// removed: the flush fails and leaves it, its target and the journal alone; a
// regular leftover of an interrupted flush is replaced.
TEST_F(QueueTest, FlushKeepsPermissionsAndNeverFollowsALeftoverTemporary) {
  write_file(journal_, line_of(block(0)));
  fs::permissions(journal_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path victim = root_ / "victim";
  write_file(victim, "keep me");
  const fs::path temporary = journal_.string() + ".tmp";
  fs::create_symlink(victim, temporary);
  const MarkResult refused = queue().mark_all_synced();
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->os_error, ELOOP);
  EXPECT_TRUE(fs::is_symlink(temporary));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(queue().count_pending(), 1u);

  fs::remove(temporary);
  write_file(temporary, "half a flush");
  ASSERT_EQ(queue().mark_all_synced().marked, 1u);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(fs::status(journal_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A rewrite that fails part-way (here the file-size limit, as a full disk
// would) leaves the journal exactly as it was.
TEST_F(QueueTest, FailedRewriteLeavesTheJournalWhole) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += line_of(block(i));
  write_file(journal_, content);
  const PersistentLedgerQueue q = queue();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const MarkResult flushed = q.mark_all_synced();
    const bool ok = flushed.error && flushed.error->os_error == EFBIG &&
                    flushed.error->describe() == "File too large (os error 27)";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(journal_), content);
  EXPECT_FALSE(fs::exists(journal_.string() + ".tmp"));
  EXPECT_EQ(q.count_pending(), 2000u);
}

// The lock: an append waits while another process holds the journal's lock
// (a flush in progress), so its record lands in the file that follows.
TEST_F(QueueTest, AppendWaitsForTheLockHolder) {
  const std::string lock_path = journal_.string() + ".lock";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the lock, replaces the journal as a flush would, then lets go.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    (void)::write(pipe_fds[1], "L", 1);
    ::usleep(200 * 1000);
    const std::string replaced = journal_.string() + ".new";
    write_file(replaced, line_of(block(0, true)));
    ::rename(replaced.c_str(), journal_.c_str());
    ::_exit(0);
  }
  char signal_byte;
  ASSERT_EQ(::read(pipe_fds[0], &signal_byte, 1), 1);
  ASSERT_FALSE(queue().enqueue_block(block(1)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_file(journal_), line_of(block(0, true)) + line_of(block(1)));
}

// A lock held elsewhere: the wait ends after its timeout with ETIMEDOUT, or
// earlier when the caller's check says stop; the journal is left alone.
TEST_F(QueueTest, LockWaitEndsAtTheTimeoutOrWhenStopped) {
  const PersistentLedgerQueue q = queue();
  ASSERT_FALSE(q.enqueue_block(block(0)));
  const std::string lock_path = journal_.string() + ".lock";
  const int holder = ::open(lock_path.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  LockWait wait;
  wait.timeout = std::chrono::milliseconds(50);
  const std::optional<IoError> append = q.enqueue_block(block(1), wait);
  ASSERT_TRUE(append);
  EXPECT_EQ(append->os_error, ETIMEDOUT);
  EXPECT_FALSE(append->interrupted);
  EXPECT_EQ(append->describe(),
            "timed out after 0.05 s waiting for the journal's lock, held by another process "
            "(os error 110)");

  int asked = 0;
  wait.timeout = std::chrono::hours(1);
  wait.keep_going = [&] { return ++asked < 3; };
  const MarkResult flushed = q.mark_all_synced(wait);
  ASSERT_TRUE(flushed.error);
  EXPECT_TRUE(flushed.error->interrupted);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(q.count_pending(), 1u);  // counting takes no lock
  ::close(holder);
  EXPECT_EQ(read_file(journal_), line_of(block(0)));
}

}  // namespace
}  // namespace tarvex::ledger
