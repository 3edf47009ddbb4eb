// The command's findings and its JSON report, made from the scan's matching
// lines without a per-finding object on the Python side.
//
// The caller (src/binding/native/report.cpp for tarvex.scanning.report) hands over, per
// file with matching lines, the path as shown and as the repository names it,
// the built-in pattern matches (the scan's records as they come out of
// scanner/scan.hpp, or lines made elsewhere) and the custom rules' hits; and
// the tables of the run: one ReportKind per built-in pattern (by pattern
// index) and per custom rule, the minimum severity, the placeholder filter,
// redaction, the baseline's fingerprints. render_json_report() then does
// what tarvex.scanning and tarvex.scanning.report do for a JSON report, in the same
// order and with the same bytes:
//   - one finding per (line, kind): a disabled kind, a severity below the
//     minimum and (for hard-coded secrets, with the filter on) a line whose
//     credential values are all placeholders are counted as filtered;
//   - `tarvex: ignore[...]` on the line suppresses the kinds it names;
//   - sorted by (path, line, most severe first, kind ID), stable;
//   - occurrence numbers among identical lines of one kind in one file, the
//     SHA-256 fingerprint of (kind, repository path, line text, occurrence),
//     and the baseline's accepted findings marked;
//   - the document {"tool", "summary", "findings"} as Python's json.dumps
//     writes it (ensure_ascii off, default separators), with a final "\n".
//
// The secret helpers work on ASCII text only, where their rules are exact:
// for a secret line holding other characters the caller decides with the
// Python rules and passes the outcome in (ReportFile::foreign_secrets).
//
// The fingerprints and the findings' text are made on the scan pool
// (common/pool.hpp).
//
// Ctrl-C: the caller's keep_going hook is asked while the report is made,
// and stops it.
//
// Thread safety: pure functions over their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Spans of the credential values in an ASCII line the secret pattern matched
// (the value between quotes, or the token after "bearer").
[[nodiscard]] std::vector<Span> secret_values(std::string_view line);

// An ASCII value that looks like documentation rather than a credential: a
// placeholder word, a plain lower-case word, a name, or too little entropy
// (under 3 bits per character, at most 4 distinct characters). `compensated`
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

// The secret rules on an ASCII line; nullopt for a line with other characters.
[[nodiscard]] std::optional<SecretLine> check_secret_line(std::string_view line, bool compensated);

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
};

struct ReportFile {
  std::string path;       // as shown to people (UTF-8)
  std::string repo_path;  // relative to the repository root (raw bytes)
  // Built-in pattern matches, ascending lines; either borrowed (the scan's
  // record, alive for the call) or owned.
  const std::vector<LineViolationMatch>* matches = nullptr;
  std::vector<LineViolationMatch> owned;
  // For secret lines that are not ASCII: the outcome by index into matches.
  std::unordered_map<std::size_t, SecretLine> foreign_secrets;
  std::vector<CustomHit> custom;

  [[nodiscard]] const std::vector<LineViolationMatch>& lines() const {
    return matches != nullptr ? *matches : owned;
  }
};

// The indices into file.lines() of the secret lines that are not ASCII: the
// caller decides those (ReportFile::foreign_secrets).
[[nodiscard]] std::vector<std::size_t> foreign_secret_lines(const ReportFile& file,
                                                            std::size_t secret_kind);

// True when every custom hit of `file` names one of `kind_count` kinds.
[[nodiscard]] bool custom_kinds_known(const ReportFile& file, std::size_t kind_count) noexcept;

struct ReportOptions {
  std::vector<ReportKind> kinds;  // built-in patterns by index, then custom rules
  std::size_t secret_kind = 0;    // the hard-coded-secret pattern's index
  bool secret_filter = true;
  bool redact = true;
  bool show_suppressed = false;
  bool compensated_sum = false;
  int min_severity = 0;
  std::optional<std::unordered_map<std::string, std::uint64_t>> baseline;
  std::string version;
  std::uint64_t files_scanned = 0;
  std::uint64_t lines_scanned = 0;
  std::vector<std::pair<std::string, std::uint64_t>> filtered;  // counted before the report
  std::vector<std::pair<std::string, std::uint64_t>> skipped;   // sorted by reason
  // Asked on the calling thread now and then while the report is made (about
  // every 20 ms); false stops it (ReportOutcome::interrupted). Empty: never.
  std::function<bool()> keep_going;
};

struct ReportOutcome {
  bool interrupted = false;         // keep_going said to stop: nothing else is set
  std::vector<std::string> pieces;  // the document: their concatenation
  std::uint64_t reported = 0;
  std::uint64_t suppressed = 0;
  std::vector<std::pair<std::string, std::uint64_t>> filtered;  // all of them, sorted
  // Reported findings by (severity rank, kind index), in first-seen order.
  std::vector<std::pair<std::pair<int, std::size_t>, std::uint64_t>> by_kind;
};

[[nodiscard]] ReportOutcome render_json_report(const std::vector<ReportFile>& files,
                                               const ReportOptions& options);

}  // namespace tarvex::scanner
