// The findings of `tarvex scan`, made once from the scan's matching lines,
// and their JSON report.
//
// The caller (src/binding/native/report.cpp for tarvex.scanning) hands over,
// per file with matching lines, the path as shown and as the repository
// names it, the built-in pattern matches (the scan's records as they come out
// of scanner/scan.hpp, or lines made elsewhere) and the custom rules' hits;
// and the tables of the run: one ReportKind per built-in pattern (by pattern
// index) and per custom rule, the minimum severity, the placeholder filter,
// the lines changed since a git ref, the baseline's fingerprints.
// make_findings() then makes the findings, in order:
//   - one finding per (line, kind): a disabled kind, a severity below the
//     minimum and (for hard-coded secrets, with the filter on) a line whose
//     credential values are all placeholders are counted as filtered;
//   - `tarvex: ignore[...]` on the line suppresses the kinds it names;
//   - the credential values and custom matches of a line masked in the
//     line's redacted text;
//   - sorted by (path, line, most severe first, kind ID), stable;
//   - occurrence numbers among identical lines of one kind in one file, and
//     the SHA-256 fingerprint of (kind, repository path, line text,
//     occurrence);
//   - the findings on lines not changed since the ref left out (counted);
//   - the baseline's accepted findings marked.
// Every report format reads those records; render_json() writes the JSON
// one as Python's json.dumps writes it (ensure_ascii off, default
// separators), with a final "\n".
//
// The secret rules read a line as Python's str patterns do: "\s" as
// str.isspace(), case folding, letters and entropy over code points.
//
// The findings, their fingerprints and the JSON text are made on the scan
// pool (common/pool.hpp).
//
// Ctrl-C: the caller's keep_going hook is asked while the findings and the
// report are made, and stops them.
//
// Thread safety: pure functions over their arguments; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scanner/searcher.hpp"

namespace tarvex::scanner {

// A byte span [first, second) of a line.
using Span = std::pair<std::size_t, std::size_t>;

// Spans of the credential values in a UTF-8 line the secret pattern matched
// (the value between quotes, or the token after "bearer").
[[nodiscard]] std::vector<Span> secret_values(std::string_view line);

// A UTF-8 value that looks like documentation rather than a credential: a
// placeholder word, a plain lower-case word, a name, or too little entropy
// (under 3 bits per code point, at most 4 distinct code points). `compensated`
// sums the entropy's terms with Neumaier's compensation, as Python 3.12's
// sum() does; otherwise left to right.
[[nodiscard]] bool is_placeholder(std::string_view value, bool compensated);

// The line with each span replaced by eight asterisks; overlapping spans are
// replaced as one, spans past the line's end are cut at it.
[[nodiscard]] std::string redact(std::string_view line, const std::vector<Span>& spans);

// True when the UTF-8 line carries a `tarvex: ignore` that is bare or names
// one of `ids` in its bracketed, comma-separated list.
[[nodiscard]] bool inline_suppression(std::string_view line, std::string_view first_id,
                                      std::string_view second_id);

// What the secret rules make of one line.
struct SecretLine {
  std::vector<Span> spans;        // the credential values' spans
  bool has_values = false;        // at least one credential value
  bool all_placeholders = false;  // has_values, and each value is a placeholder
};

// The secret rules on a UTF-8 line.
[[nodiscard]] SecretLine check_secret_line(std::string_view line, bool compensated);

struct ReportKind {
  std::string kind_id;
  std::string rule_id;
  std::string title;
  std::string name;
  std::string reference;
  std::string label;  // the severity's label
  int severity = 0;   // its rank: info 0 .. critical 4
  bool enabled = true;
};

// A custom rule's matching line: its text and the byte spans of the rule's
// matches in it (as the caller made them). Every credential value and custom
// match of a line is masked in each finding of that line with the same text.
struct CustomHit {
  std::uint64_t line = 0;
  std::size_t kind = 0;  // index into ReportOptions::kinds
  std::string content;
  std::vector<Span> spans;
  // The first match's 1-based code point columns in the file's line; 0: not known.
  std::uint32_t column = 0;
  std::uint32_t end_column = 0;
};

struct ReportFile {
  std::string path;       // as shown to people (UTF-8)
  std::string repo_path;  // relative to the repository root (raw bytes)
  // Built-in pattern matches, ascending lines; either borrowed (the scan's
  // record, alive for the call) or owned.
  const std::vector<LineViolationMatch>* matches = nullptr;
  std::vector<LineViolationMatch> owned;
  bool leads_known = false;  // the matches' `lead` is set (the scan's records)
  std::vector<CustomHit> custom;
  // With a changed-lines filter in force: the line ranges [first, last]
  // changed in this file (none: the file is unchanged).
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> changed;

  [[nodiscard]] const std::vector<LineViolationMatch>& lines() const {
    return matches != nullptr ? *matches : owned;
  }
};

// True when every custom hit of `file` names one of `kind_count` kinds.
[[nodiscard]] bool custom_kinds_known(const ReportFile& file, std::size_t kind_count) noexcept;

struct ReportOptions {
  std::vector<ReportKind> kinds;  // built-in patterns by index, then custom rules
  std::size_t secret_kind = 0;    // the hard-coded-secret pattern's index
  bool secret_filter = true;
  bool compensated_sum = false;
  int min_severity = 0;
  std::optional<std::unordered_map<std::string, std::uint64_t>> baseline;
  std::string unchanged_reason;  // the filtered count of ReportFile::changed's filter
  std::uint64_t files_scanned = 0;
  std::uint64_t lines_scanned = 0;
  std::vector<std::pair<std::string, std::uint64_t>> filtered;  // counted before the report
  std::vector<std::pair<std::string, std::uint64_t>> skipped;   // sorted by reason
  // Asked on the calling thread now and then while the findings and the
  // report are made (about every 20 ms); false stops them. Empty: never.
  std::function<bool()> keep_going;
};

using Fingerprint = std::array<char, 64>;  // SHA-256, lower-case hex

// One finding: a kind on a line of a file.
struct FindingRecord {
  std::uint32_t file = 0;  // index into the files
  std::uint32_t kind = 0;  // index into ReportOptions::kinds
  std::uint64_t line = 0;
  std::string_view content;   // the line, trimmed (into the files)
  std::string_view redacted;  // the same with credential values masked
  std::uint32_t occurrence = 1;
  // A built-in kind's: the code points trimmed off the line's start
  // (kUnknown when not known); a custom rule's: its hit's index in
  // ReportFile::custom, which has its columns. (One field: a record fits in
  // 64 bytes, and a report can hold millions.)
  std::uint32_t detail = kUnknown;
  std::uint8_t severity = 0;    // rank: info 0 .. critical 4
  std::uint8_t suppressed = 0;  // 0 none, 1 inline, 2 baseline
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
};

struct Findings {
  bool interrupted = false;               // keep_going said to stop: nothing else is set
  std::vector<FindingRecord> records;     // in report order
  std::vector<Fingerprint> fingerprints;  // by record
  // The redacted lines the records point into.
  std::vector<std::deque<std::string>> redactions;
  std::uint64_t reported = 0;
  std::uint64_t suppressed = 0;
  std::vector<std::pair<std::string, std::uint64_t>> filtered;  // all of them, sorted
  // Reported findings by severity label, and by (severity rank, kind
  // index), in first-seen order.
  std::vector<std::pair<std::string, std::uint64_t>> by_severity;
  std::vector<std::pair<std::pair<int, std::size_t>, std::uint64_t>> by_kind;
};

// The findings of `files` (their lines must outlive the result).
[[nodiscard]] Findings make_findings(const std::vector<ReportFile>& files,
                                     const ReportOptions& options);

// Sorts `records` into report order (path as shown, line, most severe
// first, kind ID; stable), asking keep_going all along when it is set;
// false, the records in no particular order, when it said to stop.
[[nodiscard]] bool sort_records(std::vector<FindingRecord>& records,
                                const std::vector<ReportFile>& files,
                                const std::vector<ReportKind>& kinds,
                                const std::function<bool()>& keep_going);

struct JsonOptions {
  std::string version;
  bool redact = true;
  bool show_suppressed = false;
  std::function<bool()> keep_going;  // as ReportOptions::keep_going
};

// The JSON report of `findings`, as pieces to concatenate; nullopt when
// keep_going said to stop.
[[nodiscard]] std::optional<std::vector<std::string>> render_json(
    const Findings& findings, const std::vector<ReportFile>& files, const ReportOptions& options,
    const JsonOptions& json);

}  // namespace tarvex::scanner
