// Batch audit: the audit verdict of many payloads at once, as columns.
//
// audit_batch() runs every row of a Payloads through the audit on the
// scanner's worker pool (all logical processors, or max_threads of them)
// and writes the verdicts straight into Arrow-layout columns, one row per
// payload in input order:
//
//   outcome      utf8       "ok", "null" (a null row) or "error" (not UTF-8)
//   compliant    bool       null unless outcome is "ok"
//   gate_mask    uint8      bit i set when gate i fired; null unless "ok"
//   risk_score   float64    null unless "ok"
//   risk_level   utf8       null unless "ok"
//   rule_ids     list<utf8> the fired gates' rule IDs in gate order, repeats
//                           kept; null unless "ok"
//   error        utf8       "Invalid UTF-8 payload: ..." for "error" rows,
//                           else null
//
// A row's verdict is the one a single audit of that payload gives: the same
// match, gate loop and verdict function (audit/verdict.hpp), and the same
// message for text that is not UTF-8. One bad row never fails the batch.
//
// Offsets are 32-bit while a column's contents fit, 64-bit ("large" types)
// beyond.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/payloads.hpp"
#include "matcher/audit_gate_table.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::batch {

enum class Outcome : std::uint8_t { kOk = 0,
                                    kNull = 1,
                                    kError = 2 };
inline constexpr std::array<std::string_view, 3> kOutcomeNames = {"ok", "null", "error"};

// Bytes of uninitialised memory, released with the buffer. Large buffers
// are kept after release (up to a bound, process-wide) and handed to the next
// batch: a fresh allocation's pages are faulted in and zeroed by the system
// while the workers first write them, which costs about as much as the
// writing itself.
class Buffer {
 public:
  void allocate(std::size_t size);
  template <typename T>
  T* as() const noexcept {
    return reinterpret_cast<T*>(bytes_.get());
  }
  std::size_t size() const noexcept { return size_; }

 private:
  struct Release {
    std::size_t capacity;
    void operator()(std::uint8_t* bytes) const noexcept;
  };
  std::unique_ptr<std::uint8_t[], Release> bytes_;
  std::size_t size_ = 0;
};

// An offsets buffer of 32-bit entries, or 64-bit when `large`.
struct Offsets {
  bool large = false;
  Buffer buffer;

  void allocate(std::size_t entries, std::uint64_t last_value) {
    large = last_value > static_cast<std::uint64_t>(INT32_MAX);
    buffer.allocate(entries * (large ? 8 : 4));
  }
  void set(std::size_t i, std::uint64_t value) noexcept {
    if (large) {
      buffer.as<std::int64_t>()[i] = static_cast<std::int64_t>(value);
    } else {
      buffer.as<std::int32_t>()[i] = static_cast<std::int32_t>(value);
    }
  }
  std::uint64_t get(std::size_t i) const noexcept {
    return large ? static_cast<std::uint64_t>(buffer.as<std::int64_t>()[i])
                 : static_cast<std::uint64_t>(buffer.as<std::int32_t>()[i]);
  }
};

// A utf8 (or large utf8) column's offsets and characters.
struct TextColumn {
  Offsets offsets;
  Buffer chars;

  std::string_view at(std::size_t i) const noexcept {
    const std::uint64_t begin = offsets.get(i);
    return std::string_view(chars.as<const char>() + begin,
                            static_cast<std::size_t>(offsets.get(i + 1) - begin));
  }
};

struct VerdictColumns {
  std::size_t rows = 0;
  std::uint64_t payload_bytes = 0;  // bytes of the non-null rows
  std::size_t verdict_nulls = 0;    // rows whose outcome is not "ok"
  std::size_t error_nulls = 0;      // rows whose outcome is not "error"

  Buffer verdict_valid;  // bitmap: outcome is "ok"
  Buffer error_valid;    // bitmap: outcome is "error"
  Buffer compliant;      // bitmap
  Buffer gate_mask;      // uint8 per row
  Buffer risk_score;     // double per row
  TextColumn outcome;
  TextColumn risk_level;
  Offsets rule_id_lists;  // list offsets into rule_id_items
  TextColumn rule_id_items;
  TextColumn error;

  bool is_set(const Buffer& bitmap, std::size_t row) const noexcept {
    return (bitmap.as<const std::uint8_t>()[row >> 3] >> (row & 7)) & 1u;
  }
  Outcome outcome_of(std::size_t row) const noexcept {
    if (is_set(verdict_valid, row)) return Outcome::kOk;
    return is_set(error_valid, row) ? Outcome::kError : Outcome::kNull;
  }
};

// The verdict key of rows [begin, end) of `payloads`, as audit_batch()
// finds it, on the calling thread: outcome[r] (an Outcome) and, for an "ok"
// row, gates[r], the mask of the gates that fired (bit i for gate i); each
// "error" row's message is appended to `errors` as (row, message), in row
// order. Rows that lie end to end (contiguous()) are scanned together for
// the gates' match ends first, and only the rows where one ends are matched
// alone. The arrays are indexed by row number.
void audit_rows(const PatternSet::Session& session, const Payloads& payloads, std::size_t begin,
                std::size_t end, std::uint8_t* outcome, PatternMask* gates,
                std::vector<std::pair<std::size_t, std::string>>& errors);

// Audits every row of `payloads` into `out`; false when keep_going asked to
// stop (then `out` is unspecified).
[[nodiscard]] bool audit_batch(const PatternSet& patterns, const Payloads& payloads,
                               std::size_t max_threads, const std::function<bool()>& keep_going,
                               VerdictColumns& out);

}  // namespace tarvex::batch
