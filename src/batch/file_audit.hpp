// The audit of a whole JSON-lines or CSV file: read, select, audit and
// write on every core, in bounded memory.
//
// audit_json_lines() maps the input file and takes it a block at a time
// (about block_bytes, ending at a line end). Each block is cut into pieces
// at line ends that the pool's workers take in parallel: every line is
// parsed (batch/json_rows.hpp), the field path's text is audited as
// audit_batch() audits a row (the same match, gate loop and verdict), and
// its verdict is formatted as one JSON line into the piece's own buffer.
// A writer thread writes the finished block's pieces to `out_fd` in input
// order while the workers go on with the next block, so the memory used is
// about two blocks of verdicts, whatever the size of the file; pages of
// the input already read are handed back to the system.
//
// Each verdict line is the one Python's json.dumps(..., separators=(",",
// ":")) gives for the row's verdict dict: {"row": line number, "outcome",
// "compliant", "gate_mask", "risk_score", "risk_level", "rule_ids",
// "error"}. Blank lines are not rows; a line that is not a JSON document is
// reported in `skipped` (its number and why) and gets no verdict line.
//
// CSV (options.format) is read record by record (batch/csv_rows.hpp): where
// each record starts is found by one serial pass over the block, which
// cuts the pieces at record starts and numbers the rows; the pieces are
// then read and audited in parallel as above.
//
// keep_going is called on the calling thread now and then (every
// kPollInterval); when it returns false the workers stop and the call
// returns kInterrupted. `progress` is updated as pieces finish, for a
// progress line read from keep_going.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "batch/json_rows.hpp"
#include "common/result.hpp"
#include "matcher/audit_gate_table.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::batch {

struct SkippedLine {
  std::uint64_t line = 0;
  std::string reason;
};

struct FileAuditTotals {
  std::uint64_t rows = 0;  // verdict lines written
  std::uint64_t compliant = 0;
  std::uint64_t non_compliant = 0;
  std::uint64_t null_rows = 0;
  std::uint64_t error_rows = 0;
  std::uint64_t payload_bytes = 0;
  std::map<std::string, std::uint64_t> non_compliant_by_rule;  // rows, each rule once per row
  std::vector<SkippedLine> skipped;                            // in line order
};

struct FileAuditProgress {
  std::atomic<std::uint64_t> input_bytes{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> non_compliant{0};
};

struct FileAuditFailure {
  enum class Kind : std::uint8_t { kInterrupted,
                                   kRead,
                                   kWrite };
  Kind kind = Kind::kInterrupted;
  int os_error = 0;  // errno for kRead and kWrite
};

struct FileAuditOptions {
  enum class Format : std::uint8_t { kJsonLines,
                                     kCsv };
  Format format = Format::kJsonLines;
  // JSON lines: the path from the line's document. CSV: the path into the
  // cell's JSON text, empty when the cell is the text itself.
  FieldPath path;
  // CSV: the first record is the header; the cell is the field at
  // csv_column (a record with fewer fields is a null row) and blank lines
  // are not rows. Rows are numbered from 1 after the header.
  std::size_t csv_column = 0;
  std::string csv_column_name;  // for messages
  std::size_t max_threads = 0;  // 0: every worker of the pool
  std::size_t block_bytes = std::size_t{32} << 20;
};

// Reads JSON lines or CSV as options.format says.
[[nodiscard]] Result<FileAuditTotals, FileAuditFailure> audit_json_lines(
    const PatternSet& patterns, int in_fd, int out_fd, const FileAuditOptions& options,
    FileAuditProgress& progress, const std::function<bool()>& keep_going);

}  // namespace tarvex::batch
