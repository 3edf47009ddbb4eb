// The journal's line format: one DacJournalEntry per line of JSON.
//
// Writing: append_journal_line() appends the one compact form this journal
// writes: the five members in field order, no blank outside strings, strings
// escaped minimally (quote, backslash, \b \t \n \f \r, other bytes below 0x20
// as \u00xx; everything else raw), then one line feed. A record therefore never
// spans two lines.
//
// Reading: read_journal_line() decides whether one line (the bytes between two
// line feeds) is a record. A record is, apart from leading and trailing blanks
// (space, tab, CR, LF), exactly one JSON value (RFC 8259):
//   - an object holding "entry_id", "timestamp_utc", "chain_hash" and
//     "signature" as strings and "is_synced" as a boolean, none of them twice
//     (other keys are ignored whatever their values), or
//   - an array of exactly those five values in that order.
// Anything else (empty line, bad JSON, text after the value, bytes that are
// not UTF-8) is not a record. A string of the five that decodes to something
// that is not Unicode text (an unpaired surrogate escape) is not a record
// either: the entry could not hold it. Numbers are judged by the grammar alone,
// whatever their size, and nesting depth is limited only by the line.
//
// One reader does this: a recursive-descent reader of the JSON grammar over
// the line, which decodes the five fields and skips other values with an
// explicit stack (no allocation per level, no document tree: a 100 MB line
// costs its own bytes). Counting, which needs no fields, first tries
// match_canonical(): the exact bytes append_journal_line() writes (nearly
// every line of a real journal), one pass and no allocation.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::ledger {

// One record of the journal, fields in file order.
struct DacJournalEntry {
  std::string entry_id;       // the caller's block identifier, verbatim
  std::string timestamp_utc;  // the caller's time stamp text, verbatim
  std::string chain_hash;     // the block's chain hash, verbatim
  std::string signature;      // the block's signature text, verbatim
  bool is_synced = false;     // false while pending

  friend bool operator==(const DacJournalEntry&, const DacJournalEntry&) = default;
};

// Appends the compact JSON form of `entry` and a line feed to `out`.
void append_journal_line(std::string& out, const DacJournalEntry& entry);

// What a line of the journal holds.
enum class LineKind : unsigned char {
  kNotRecord,  // skipped by every reader, dropped by the next flush
  kPending,    // a record with "is_synced" false
  kSynced,     // a record with "is_synced" true
};

// The line without one trailing carriage return (the CR of a CR LF ending).
constexpr std::string_view strip_cr(std::string_view line) noexcept {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// When `line` (CR already stripped) is byte for byte what append_journal_line()
// writes for some entry, minus the line feed, its kind; else nullopt. Bytes at
// or above 0x80 are not checked here: the caller has validated UTF-8.
[[nodiscard]] std::optional<LineKind> match_canonical(std::string_view line) noexcept;

// Classifies `line` (the bytes between two line feeds, CR included). When
// `utf8_checked` is false the line's UTF-8 is validated here. When `entry` is
// not null and the line is a record, the record is stored there.
[[nodiscard]] LineKind read_journal_line(std::string_view line, bool utf8_checked,
                                         DacJournalEntry* entry = nullptr);

// The grammar reader alone, for a caller that has validated UTF-8: the same
// answer as read_journal_line().
[[nodiscard]] LineKind read_line_by_grammar(std::string_view line, DacJournalEntry* entry);

}  // namespace tarvex::ledger
