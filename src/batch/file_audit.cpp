#include "batch/file_audit.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "audit/audit_gate.hpp"
#include "audit/verdict.hpp"
#include "batch/batch_audit.hpp"
#include "batch/csv_rows.hpp"
#include "common/json_string.hpp"
#include "common/pool.hpp"
#include "common/regular_file.hpp"
#include "common/utf8.hpp"

namespace tarvex::batch {

namespace {

constexpr std::size_t kMasks = std::size_t{1} << kGateCount;
// Lines between two looks at the stop flag.
constexpr std::size_t kLinesPerPoll = 256;
// Pieces per worker in a block, so that uneven lines balance out.
constexpr std::size_t kPiecesPerThread = 4;

// The end of each verdict line after {"row":N, per gate mask, and for null
// rows; the rule IDs of each mask once each, for the summary.
struct VerdictTexts {
  std::array<std::string, kMasks> ok;
  std::array<bool, kMasks> compliant{};
  std::array<std::vector<std::string>, kMasks> distinct_rules;
  std::string null_row;

  VerdictTexts() {
    for (std::size_t m = 0; m < kMasks; ++m) {
      const audit::Verdict v =
          audit::verdict_of(audit::gate_outcome_of(static_cast<PatternMask>(m)));
      compliant[m] = v.is_compliant();
      std::string& t = ok[m];
      t = ",\"outcome\":\"ok\",\"compliant\":";
      t += v.is_compliant() ? "true" : "false";
      t += ",\"gate_mask\":" + std::to_string(m) + ",\"risk_score\":";
      append_python_float(v.risk_score, t);
      t += ",\"risk_level\":";
      append_json_string_ascii(t, v.risk_level);
      t += ",\"rule_ids\":[";
      bool first = true;
      std::set<std::string> seen;
      for (const std::string_view rule : v.rule_ids()) {
        if (!first) t += ',';
        first = false;
        append_json_string_ascii(t, rule);
        if (seen.emplace(rule).second) distinct_rules[m].emplace_back(rule);
      }
      t += "],\"error\":null}\n";
    }
    null_row =
        ",\"outcome\":\"null\",\"compliant\":null,\"gate_mask\":null,\"risk_score\":null,"
        "\"risk_level\":null,\"rule_ids\":null,\"error\":null}\n";
  }
};

const VerdictTexts& verdict_texts() {
  static const VerdictTexts texts;
  return texts;
}

struct Piece {
  std::size_t begin = 0;  // offsets into the file; the piece ends after a '\n' or at the end
  std::size_t end = 0;
  std::uint64_t first_line = 0;
  std::uint64_t lines = 0;
  std::uint64_t rows = 0;
  std::uint64_t null_rows = 0;
  std::uint64_t error_rows = 0;
  std::uint64_t payload_bytes = 0;
  std::array<std::uint64_t, kMasks> ok_by_mask{};
  std::vector<SkippedLine> skipped;
};

// The input file, mapped read-only.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
  }
  // 0, or the errno of the failure.
  int map(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ == 0) return 0;
    void* at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return errno;
    data_ = static_cast<const char*>(at);
    madvise(at, size_, MADV_SEQUENTIAL);
    return 0;
  }
  // Hands back the pages wholly inside [begin, end): read, not needed again.
  void release(std::size_t begin, std::size_t end) const noexcept {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (data_ != nullptr && begin < end) {
      madvise(const_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
    }
  }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes blocks of verdicts to a descriptor on a thread of its own, one
// block at a time, in the order they are handed over.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { finish(); }

  // Hands over `pieces` once the block before it is written; they must stay
  // untouched until the next submit() or finish() returns.
  void submit(std::span<const std::string> pieces) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_; });
    pending_ = pieces;
    wake_.notify_one();
  }

  // Waits for every block to be written; 0, or the errno of the first
  // write that failed (after which nothing more is written).
  int finish() {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return !pending_; });
      closing_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return error_.load();
  }

  int error() const noexcept { return error_.load(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || closing_; });
      if (!pending_) return;
      const std::span<const std::string> pieces = *pending_;
      lock.unlock();
      if (error_.load() == 0) {
        if (const int failed = write_all(fd_, pieces); failed != 0) error_.store(failed);
      }
      lock.lock();
      pending_.reset();
      idle_.notify_all();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::optional<std::span<const std::string>> pending_;
  bool closing_ = false;
  std::atomic<int> error_{0};
  std::thread thread_;
};

// The '\n' bytes of [begin, end), eight bytes at a time.
std::uint64_t count_newlines(const char* begin, const char* end) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  std::uint64_t count = 0;
  for (; end - begin >= 8; begin += 8) {
    std::uint64_t word;
    std::memcpy(&word, begin, 8);
    const std::uint64_t x = word ^ (kOnes * '\n');  // a '\n' byte is now 0
    // The high bit of each byte that is 0.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // One bit per zero byte, at 0x80: summed by one multiplication (the
    // baseline build has no popcnt instruction; libgcc's call is slower).
    count += ((zero >> 7) * kOnes) >> 56;
  }
  for (; begin != end; ++begin) count += *begin == '\n';
  return count;
}

// Where the line holding `at` ends: just after its '\n', or the end.
std::size_t after_line_end(const char* data, std::size_t size, std::size_t at) {
  if (at >= size) return size;
  const void* newline = std::memchr(data + at, '\n', size - at);
  return newline == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
}

// Rows gathered before they are audited together: about what stays in a
// core's cache between the scan for gate match ends and the confirming
// matches (see audit_rows()).
constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
constexpr std::size_t kBatchRows = 8192;

// A piece's rows on their way to the audit, reused from piece to piece.
struct RowBatch {
  struct Row {
    std::uint64_t line;
    std::int64_t payload;  // index among the payloads, -1 for a null row
  };
  std::string bytes;                  // the payloads end to end
  std::vector<std::int64_t> offsets;  // where each payload starts, and the end
  std::vector<Row> rows;
  std::vector<std::uint8_t> outcome;
  std::vector<PatternMask> gates;
  std::vector<std::pair<std::size_t, std::string>> errors;

  void clear() {
    bytes.clear();
    offsets.assign(1, 0);
    rows.clear();
  }
};

struct Scratch {
  RowBatch batch;
  JsonLineReader reader;
  std::string reason;
  std::string cell;
};

// Audits the gathered rows and appends their verdict lines to `out`.
void audit_gathered(const PatternSet::Session& session, RowBatch& batch, Piece& piece,
                    std::string& out, std::uint64_t& non_compliant) {
  const VerdictTexts& texts = verdict_texts();
  const std::size_t count = batch.offsets.size() - 1;
  batch.outcome.resize(std::max<std::size_t>(count, 1));
  batch.gates.resize(std::max<std::size_t>(count, 1));
  batch.errors.clear();
  const Payloads payloads = Payloads::from_contiguous(batch.bytes.data(), batch.offsets.data(), count);
  audit_rows(session, payloads, 0, count, batch.outcome.data(), batch.gates.data(), batch.errors);
  auto next_error = batch.errors.begin();
  char digits[24];
  for (const RowBatch::Row& row : batch.rows) {
    out.append("{\"row\":");
    out.append(digits, std::to_chars(digits, digits + sizeof digits, row.line).ptr);
    if (row.payload < 0) {
      ++piece.null_rows;
      out.append(texts.null_row);
      continue;
    }
    const auto at = static_cast<std::size_t>(row.payload);
    if (static_cast<Outcome>(batch.outcome[at]) == Outcome::kError) {
      ++piece.error_rows;
      out.append(
          ",\"outcome\":\"error\",\"compliant\":null,\"gate_mask\":null,\"risk_score\":null,"
          "\"risk_level\":null,\"rule_ids\":null,\"error\":");
      append_json_string_ascii(out, next_error->second);
      ++next_error;
      out.append("}\n");
      continue;
    }
    const std::size_t mask = batch.gates[at];
    ++piece.ok_by_mask[mask];
    non_compliant += texts.compliant[mask] ? 0 : 1;
    out.append(texts.ok[mask]);
  }
  piece.payload_bytes += batch.bytes.size();
  batch.clear();
}

// Audits the lines of one piece into `out`.
void audit_piece(const PatternSet::Session& session, const Mapping& input,
                 const FileAuditOptions& options, Piece& piece, std::string& out, const std::atomic<bool>& stop,
                 FileAuditProgress& progress) {
  out.clear();
  piece.rows = piece.null_rows = piece.error_rows = piece.payload_bytes = 0;
  piece.ok_by_mask.fill(0);
  piece.skipped.clear();
  // Looked up once per piece: thread-local storage in a shared library costs
  // a call per access.
  thread_local Scratch scratch;
  RowBatch& batch = scratch.batch;
  JsonLineReader& reader = scratch.reader;
  std::string& reason = scratch.reason;
  batch.clear();
  const char* data = input.data();
  std::size_t at = piece.begin;
  std::uint64_t line = piece.first_line;
  std::uint64_t non_compliant = 0;
  std::size_t polled = 0;
  const bool csv = options.format == FileAuditOptions::Format::kCsv;
  std::string& cell = scratch.cell;
  while (at < piece.end) {
    if (++polled == kLinesPerPoll) {
      polled = 0;
      if (stop.load(std::memory_order_relaxed)) return;
    }
    LineKind kind;
    std::uint64_t number;
    if (!csv) {
      const std::size_t end = after_line_end(data, piece.end, at);
      const std::string_view text(data + at, end - at);
      at = end;
      number = line++;
      kind = reader.read(text, input.size() - end, options.path, batch.bytes, reason);
      if (kind == LineKind::kBroken) reason = "not JSON (" + reason + ")";
    } else {
      CsvRecord record;
      cell.clear();
      at = read_csv_record(std::string_view(data, piece.end), at, options.csv_column, &cell,
                           record);
      if (record.fields == 0) continue;  // a blank line
      number = line++;
      if (!record.has_wanted) {
        kind = LineKind::kNothing;
      } else if (options.path.empty()) {
        kind = LineKind::kText;
        batch.bytes += cell;
      } else {
        kind = reader.read(cell, 0, options.path, batch.bytes, reason);
        if (kind == LineKind::kBlank) {
          kind = LineKind::kBroken;
          reason = "empty";
        }
        if (kind == LineKind::kBroken) {
          reason = "field '" + options.csv_column_name + "' is not JSON (" + reason + ")";
        }
      }
    }
    if (kind == LineKind::kBlank) continue;
    if (kind == LineKind::kBroken) {
      piece.skipped.push_back({number, reason});
      continue;
    }
    ++piece.rows;
    if (kind == LineKind::kNothing) {
      batch.rows.push_back({number, -1});
    } else {
      batch.rows.push_back({number, static_cast<std::int64_t>(batch.offsets.size() - 1)});
      batch.offsets.push_back(static_cast<std::int64_t>(batch.bytes.size()));
    }
    if (batch.bytes.size() >= kBatchBytes || batch.rows.size() >= kBatchRows) {
      audit_gathered(session, batch, piece, out, non_compliant);
    }
  }
  if (!batch.rows.empty()) audit_gathered(session, batch, piece, out, non_compliant);
  if (batch.bytes.capacity() > 64 * kBatchBytes) std::string().swap(batch.bytes);  // a huge row
  progress.input_bytes.fetch_add(piece.end - piece.begin, std::memory_order_relaxed);
  progress.rows.fetch_add(piece.rows, std::memory_order_relaxed);
  progress.non_compliant.fetch_add(non_compliant, std::memory_order_relaxed);
}

}  // namespace

Result<FileAuditTotals, FileAuditFailure> audit_json_lines(
    const PatternSet& patterns, int in_fd, int out_fd, const FileAuditOptions& options,
    FileAuditProgress& progress, const std::function<bool()>& keep_going) {
  using Kind = FileAuditFailure::Kind;
  Mapping input;
  if (const int failed = input.map(in_fd); failed != 0) {
    return Failure(FileAuditFailure{Kind::kRead, failed});
  }
  const VerdictTexts& texts = verdict_texts();
  FileAuditTotals totals;
  std::array<std::uint64_t, kMasks> ok_by_mask{};
  // Two sets of pieces: one is written while the other is filled. They
  // outlive the writer, which may still write the last block when the
  // workers are done.
  std::array<std::vector<Piece>, 2> pieces;
  std::array<std::vector<std::string>, 2> outputs;
  Writer writer(out_fd);
  std::atomic<bool> stop{false};

  const bool finished = run_job_on_pool(
      [&](tbb::task_group_context& context) {
        const std::size_t threads = std::max<std::size_t>(
            1, options.max_threads != 0 ? options.max_threads
                                        : static_cast<std::size_t>(std::thread::hardware_concurrency()));
        const std::size_t piece_count = threads * kPiecesPerThread;
        const bool csv = options.format == FileAuditOptions::Format::kCsv;
        const std::string_view all(input.data(), input.size());
        const std::size_t block_bytes = std::max<std::size_t>(options.block_bytes, 1);
        std::uint64_t next_line = 1;
        std::size_t block_begin = 0;
        if (csv && !all.empty()) {
          CsvRecord header;
          block_begin = read_csv_record(all, 0, SIZE_MAX, nullptr, header);
        }
        for (std::size_t block = 0; block_begin < input.size(); ++block) {
          if (stop.load() || writer.error() != 0) return;
          std::vector<Piece>& set = pieces[block % 2];
          std::vector<std::string>& out = outputs[block % 2];
          set.clear();
          std::size_t block_end = block_begin;
          if (csv) {
            // A record may hold line ends (in quotes): where records start
            // is only known reading from the start, so this walk is serial;
            // it also numbers the rows (blank lines are none).
            const std::size_t per_piece = std::max<std::size_t>(block_bytes / piece_count, 1);
            Piece piece;
            piece.begin = block_begin;
            piece.first_line = next_line;
            CsvRecord record;
            while (block_end < input.size() && block_end - block_begin < block_bytes) {
              block_end = read_csv_record(all, block_end, SIZE_MAX, nullptr, record);
              if (record.fields != 0) ++next_line;
              if (block_end - piece.begin >= per_piece) {
                piece.end = block_end;
                set.push_back(piece);
                piece = Piece{};
                piece.begin = block_end;
                piece.first_line = next_line;
              }
            }
            if (block_end > piece.begin) {
              piece.end = block_end;
              set.push_back(piece);
            }
          } else {
            block_end = after_line_end(input.data(), input.size(), block_begin + block_bytes - 1);
            const std::size_t step =
                std::max<std::size_t>((block_end - block_begin) / piece_count, 1);
            for (std::size_t at = block_begin; at < block_end;) {
              Piece piece;
              piece.begin = at;
              piece.end =
                  std::min(block_end, after_line_end(input.data(), block_end, at + step - 1));
              at = piece.end;
              set.push_back(std::move(piece));
            }
            // Line numbers: the lines of each piece first, then where each starts.
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, set.size(), 1),
                [&](const tbb::blocked_range<std::size_t>& r) {
                  for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    Piece& p = set[i];
                    p.lines = count_newlines(input.data() + p.begin, input.data() + p.end);
                    if (p.end == input.size() && p.end > p.begin &&
                        input.data()[p.end - 1] != '\n') {
                      ++p.lines;  // the last line has no final newline
                    }
                  }
                },
                context);
            for (Piece& p : set) {
              p.first_line = next_line;
              next_line += p.lines;
            }
          }
          out.resize(set.size());
          tbb::parallel_for(
              tbb::blocked_range<std::size_t>(0, set.size(), 1),
              [&](const tbb::blocked_range<std::size_t>& r) {
                const PatternSet::Session session(patterns);
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                  audit_piece(session, input, options, set[i], out[i], stop, progress);
                }
              },
              context);
          if (stop.load() || context.is_group_execution_cancelled()) return;
          for (Piece& p : set) {
            totals.rows += p.rows;
            totals.null_rows += p.null_rows;
            totals.error_rows += p.error_rows;
            totals.payload_bytes += p.payload_bytes;
            for (std::size_t m = 0; m < kMasks; ++m) ok_by_mask[m] += p.ok_by_mask[m];
            for (SkippedLine& s : p.skipped) totals.skipped.push_back(std::move(s));
          }
          writer.submit(out);
          input.release(block_begin, block_end);
          block_begin = block_end;
        }
      },
      stop, keep_going, options.max_threads);
  const int write_error = writer.finish();
  if (!finished) return Failure(FileAuditFailure{Kind::kInterrupted, 0});
  if (write_error != 0) return Failure(FileAuditFailure{Kind::kWrite, write_error});
  for (std::size_t m = 0; m < kMasks; ++m) {
    if (ok_by_mask[m] == 0) continue;
    if (texts.compliant[m]) {
      totals.compliant += ok_by_mask[m];
      continue;
    }
    totals.non_compliant += ok_by_mask[m];
    for (const std::string& rule : texts.distinct_rules[m]) {
      totals.non_compliant_by_rule[rule] += ok_by_mask[m];
    }
  }
  return totals;
}

}  // namespace tarvex::batch
