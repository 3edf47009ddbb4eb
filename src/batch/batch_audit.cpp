#include "batch/batch_audit.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "audit/audit_gate.hpp"
#include "audit/verdict.hpp"
#include "common/utf8.hpp"
#include "common/pool.hpp"

namespace tarvex::batch {

namespace {

// Released column buffers of at least kMinKept bytes, up to kMaxKept in all.
class KeptBuffers {
 public:
  static constexpr std::size_t kMinKept = std::size_t{1} << 20;
  static constexpr std::size_t kMaxKept = std::size_t{256} << 20;

  // Never destroyed: Arrow consumers may release columns while the process
  // exits.
  static KeptBuffers& instance() {
    static KeptBuffers* const kept = new KeptBuffers();
    return *kept;
  }

  // A kept buffer of at least `size` bytes (and not much more), with its
  // capacity; null when none fits.
  std::pair<void*, std::size_t> take(std::size_t size) {
    if (size < kMinKept) return {nullptr, 0};
    std::lock_guard lock(mutex_);
    auto best = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      if (it->first >= size && it->first / 2 <= size &&
          (best == buffers_.end() || it->first < best->first)) {
        best = it;
      }
    }
    if (best == buffers_.end()) return {nullptr, 0};
    const std::pair<std::size_t, void*> found = *best;
    buffers_.erase(best);
    total_ -= found.first;
    return {found.second, found.first};
  }

  void give(void* bytes, std::size_t capacity) noexcept {
    if (capacity >= kMinKept) {
      try {
        std::lock_guard lock(mutex_);
        if (total_ + capacity <= kMaxKept) {
          buffers_.emplace_back(capacity, bytes);
          total_ += capacity;
          return;
        }
      } catch (...) {
        // No room to note it: freed below.
      }
    }
    std::free(bytes);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, void*>> buffers_;  // (capacity, bytes)
  std::size_t total_ = 0;
};

}  // namespace

void Buffer::allocate(std::size_t size) {
  auto [bytes, capacity] = KeptBuffers::instance().take(size);
  if (bytes == nullptr) {
    capacity = size == 0 ? 1 : size;
    bytes = std::malloc(capacity);
    if (bytes == nullptr) throw std::bad_alloc();
  }
  bytes_ = std::unique_ptr<std::uint8_t[], Release>(static_cast<std::uint8_t*>(bytes),
                                                    Release{capacity});
  size_ = size;
}

void Buffer::Release::operator()(std::uint8_t* bytes) const noexcept {
  KeptBuffers::instance().give(bytes, capacity);
}

namespace {

constexpr PatternMask kGateBits = static_cast<PatternMask>((1u << kGateCount) - 1);
constexpr std::size_t kMaxChunkRows = 8192;  // a multiple of 8: bitmaps never straddle chunks
constexpr std::size_t kMinChunkRows = 8;
constexpr std::uint64_t kChunkBytes = std::uint64_t{256} << 10;

struct Chunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::pair<std::size_t, std::string>> errors;  // (row, message), by row
  // Totals of the chunk, then (after the prefix pass) where it starts.
  std::uint64_t outcome_chars = 0;
  std::uint64_t level_chars = 0;
  std::uint64_t rule_ids = 0;
  std::uint64_t rule_id_chars = 0;
  std::uint64_t error_chars = 0;
  std::uint64_t payload_bytes = 0;
  std::size_t ok_rows = 0;
};

// The verdict of each of the 2^5 possible gate outcomes, computed once per
// call: verdict_of() is pure, so a row's verdict is its outcome's entry.
struct MaskTexts {
  audit::Verdict verdict;
  std::uint64_t rule_id_chars = 0;
};

// Rows per chunk: several chunks per thread so that uneven rows balance out,
// and no more payload bytes per chunk than stay in a core's cache between the
// gate scan and the confirming scans of its rows.
std::size_t chunk_rows(std::size_t rows, std::uint64_t bytes, std::size_t threads) {
  std::size_t per = rows / (threads * 8) + 1;
  const std::uint64_t average = bytes / std::max<std::size_t>(rows, 1) + 1;
  per = std::min<std::size_t>(per, static_cast<std::size_t>(kChunkBytes / average) + 1);
  per = std::clamp(per, kMinChunkRows, kMaxChunkRows);
  return (per + 7) & ~std::size_t{7};
}

constexpr bool is_continuation_byte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Marks the row in which each gate match ends; ends come in increasing order.
struct GateEndMarks {
  const Payloads* payloads;
  std::uint64_t base;    // where the scanned bytes start in the data buffer
  std::size_t cursor;    // the row the last end fell in
  std::uint8_t* marked;  // one flag per row, indexed by row number

  static void on_end(void* context, std::size_t end) {
    auto* self = static_cast<GateEndMarks*>(context);
    // The match's last byte is at base + end - 1: in the first row whose end
    // is past it (empty rows before that row end before it).
    const std::uint64_t at = self->base + end;
    std::size_t row = self->cursor;
    while (self->payloads->start(row + 1) < at) ++row;
    self->cursor = row;
    self->marked[row] = 1;
  }
};

// Pass 1 for a chunk of rows that lie end to end: one scan of all their bytes
// for every gate match end, then the full audit match of only the rows where a
// gate match ends (a row that holds a match holds its end; a match that spans
// rows marks a row needlessly, never wrongly). False when the chunk's bytes are
// not all valid UTF-8 or a row starts inside a character: those chunks go row
// by row, which names each bad row.
bool scan_chunk_whole(const PatternSet::Session& session, const Payloads& payloads,
                      std::size_t begin, std::size_t end, std::uint8_t* marked) {
  const std::uint64_t base = payloads.start(begin);
  const std::uint64_t size = payloads.start(end) - base;
  if (size > PatternSet::kMaxBlockLength) return false;
  const std::string_view bytes(payloads.data() + base, static_cast<std::size_t>(size));
  if (!is_valid_utf8(bytes)) return false;
  // Valid as a whole, so each row is valid exactly when it starts on a
  // character's first byte (and so ends before the next one's).
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint64_t at = payloads.start(r);
    if (at < payloads.start(r + 1) && is_continuation_byte(payloads.data()[at])) return false;
  }
  std::memset(marked, 0, end - begin);
  GateEndMarks marks{&payloads, base, begin, marked - begin};
  session.for_each_gate_end(bytes, GateEndMarks::on_end, &marks);
  return true;
}

// Copies `text` to chars + at and returns the end: the verdict texts are a
// few bytes each, copied without a library call (overlapping word moves).
[[gnu::always_inline]] inline std::uint64_t put(char* chars, std::uint64_t at,
                                                std::string_view text) noexcept {
  char* to = chars + at;
  const char* from = text.data();
  const std::size_t n = text.size();
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0 && n < 4) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else if (n > 16) {
    std::memcpy(to, from, n);
  }
  return at + n;
}

}  // namespace

void audit_rows(const PatternSet::Session& session, const Payloads& payloads, std::size_t begin,
                std::size_t end, std::uint8_t* outcome, PatternMask* gates,
                std::vector<std::pair<std::size_t, std::string>>& errors) {
  // marked[r] (scanned whole): a gate match ends in row r.
  std::uint8_t* marked = gates + begin;
  const bool whole = payloads.contiguous() && scan_chunk_whole(session, payloads, begin, end, marked);
  for (std::size_t r = begin; r < end; ++r) {
    const std::optional<std::string_view> text = payloads.row(r);
    Outcome o = Outcome::kOk;
    PatternMask fired = 0;
    if (!text) {
      o = Outcome::kNull;
    } else if (!whole && !is_valid_utf8(*text)) {
      o = Outcome::kError;
      errors.emplace_back(r, "Invalid UTF-8 payload: " + find_utf8_error(*text)->describe());
    } else if (!whole || marked[r - begin] != 0) {
      // Scanned whole, a row where no gate match ends fires none. The gate
      // loop keeps the gates alone: the key of their verdict.
      const audit::GateOutcome gates_fired = audit::gate_outcome_of(session.match(*text));
      for (std::uint8_t gate : std::span(gates_fired.fired.data(), gates_fired.fired_count)) {
        fired = static_cast<PatternMask>(fired | (1u << gate));
      }
    }
    outcome[r] = static_cast<std::uint8_t>(o);
    gates[r] = fired;
  }
}

bool audit_batch(const PatternSet& patterns, const Payloads& payloads, std::size_t max_threads,
                 const std::function<bool()>& keep_going, VerdictColumns& out) {
  const std::size_t rows = payloads.size();
  std::array<MaskTexts, kGateBits + 1> texts;
  for (std::size_t m = 0; m <= kGateBits; ++m) {
    texts[m].verdict = audit::verdict_of(audit::gate_outcome_of(static_cast<PatternMask>(m)));
    for (std::string_view rule_id : texts[m].verdict.rule_ids()) {
      texts[m].rule_id_chars += rule_id.size();
    }
  }

  const std::size_t threads = max_threads != 0 ? max_threads : 64;  // enough chunks for any pool
  const std::size_t per_chunk = chunk_rows(rows, payloads.total_bytes(), threads);
  std::vector<Chunk> chunks((rows + per_chunk - 1) / per_chunk);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    chunks[c].begin = c * per_chunk;
    chunks[c].end = std::min(rows, chunks[c].begin + per_chunk);
  }
  // Per row: the outcome, and the fired gates of an "ok" row (every row is
  // written in pass 1).
  // Reused buffers: fresh pages would be faulted in by the workers of pass 1.
  Buffer outcome_buffer, gates_buffer;
  outcome_buffer.allocate(std::max<std::size_t>(rows, 1));
  gates_buffer.allocate(std::max<std::size_t>(rows, 1) * sizeof(PatternMask));
  std::uint8_t* const outcome = outcome_buffer.as<std::uint8_t>();
  PatternMask* const gates = gates_buffer.as<PatternMask>();

  std::atomic<bool> stop{false};
  // Pass 1: the verdicts, and what each chunk will write.
  bool finished = run_on_pool(
      chunks.size(),
      [&](std::size_t first, std::size_t last) {
        const PatternSet::Session session(patterns);
        for (std::size_t c = first; c < last && !stop.load(std::memory_order_relaxed); ++c) {
          Chunk& chunk = chunks[c];
          audit_rows(session, payloads, chunk.begin, chunk.end, outcome, gates, chunk.errors);
          for (const auto& error : chunk.errors) chunk.error_chars += error.second.size();
          for (std::size_t r = chunk.begin; r < chunk.end; ++r) {
            const auto o = static_cast<Outcome>(outcome[r]);
            if (o != Outcome::kNull) chunk.payload_bytes += payloads.row(r)->size();
            if (o == Outcome::kOk) {
              const PatternMask fired = gates[r];
              ++chunk.ok_rows;
              chunk.level_chars += texts[fired].verdict.risk_level.size();
              chunk.rule_ids += texts[fired].verdict.rule_ids().size();
              chunk.rule_id_chars += texts[fired].rule_id_chars;
            }
            chunk.outcome_chars += kOutcomeNames[static_cast<std::size_t>(o)].size();
          }
        }
      },
      stop, keep_going, max_threads);
  if (!finished) return false;

  // Pass 2: where each chunk starts in every column.
  Chunk total;
  std::size_t error_rows = 0;
  for (Chunk& chunk : chunks) {
    Chunk start = total;
    total.outcome_chars += chunk.outcome_chars;
    total.level_chars += chunk.level_chars;
    total.rule_ids += chunk.rule_ids;
    total.rule_id_chars += chunk.rule_id_chars;
    total.error_chars += chunk.error_chars;
    total.payload_bytes += chunk.payload_bytes;
    total.ok_rows += chunk.ok_rows;
    error_rows += chunk.errors.size();
    chunk.outcome_chars = start.outcome_chars;
    chunk.level_chars = start.level_chars;
    chunk.rule_ids = start.rule_ids;
    chunk.rule_id_chars = start.rule_id_chars;
    chunk.error_chars = start.error_chars;
  }
  out.rows = rows;
  out.payload_bytes = total.payload_bytes;
  out.verdict_nulls = rows - total.ok_rows;
  out.error_nulls = rows - error_rows;
  const std::size_t bitmap_bytes = (rows + 7) / 8;
  out.verdict_valid.allocate(bitmap_bytes);
  out.error_valid.allocate(bitmap_bytes);
  out.compliant.allocate(bitmap_bytes);
  out.gate_mask.allocate(rows);
  out.risk_score.allocate(rows * sizeof(double));
  out.outcome.offsets.allocate(rows + 1, total.outcome_chars);
  out.outcome.chars.allocate(total.outcome_chars);
  out.risk_level.offsets.allocate(rows + 1, total.level_chars);
  out.risk_level.chars.allocate(total.level_chars);
  out.rule_id_lists.allocate(rows + 1, total.rule_ids);
  out.rule_id_items.offsets.allocate(total.rule_ids + 1, total.rule_id_chars);
  out.rule_id_items.chars.allocate(total.rule_id_chars);
  out.error.offsets.allocate(rows + 1, total.error_chars);
  out.error.chars.allocate(total.error_chars);
  out.outcome.offsets.set(0, 0);
  out.risk_level.offsets.set(0, 0);
  out.rule_id_lists.set(0, 0);
  out.rule_id_items.offsets.set(0, 0);
  out.error.offsets.set(0, 0);

  // Pass 3: every column, chunk by chunk.
  finished = run_on_pool(
      chunks.size(),
      [&](std::size_t first, std::size_t last) {
        auto* valid = out.verdict_valid.as<std::uint8_t>();
        auto* has_error = out.error_valid.as<std::uint8_t>();
        auto* compliant = out.compliant.as<std::uint8_t>();
        auto* mask_out = out.gate_mask.as<std::uint8_t>();
        auto* score_out = out.risk_score.as<double>();
        char* outcome_chars = out.outcome.chars.as<char>();
        char* level_chars = out.risk_level.chars.as<char>();
        char* rule_chars = out.rule_id_items.chars.as<char>();
        char* error_chars = out.error.chars.as<char>();
        for (std::size_t c = first; c < last; ++c) {
          const Chunk& chunk = chunks[c];
          std::uint64_t at_outcome = chunk.outcome_chars;
          std::uint64_t at_level = chunk.level_chars;
          std::uint64_t at_rule = chunk.rule_ids;
          std::uint64_t at_rule_char = chunk.rule_id_chars;
          std::uint64_t at_error = chunk.error_chars;
          auto next_error = chunk.errors.begin();
          // Bitmap bytes are built here and stored whole: a chunk starts on a
          // multiple of 8 rows, so no byte is shared with another chunk.
          std::uint8_t valid_bits = 0, error_bits = 0, compliant_bits = 0;
          for (std::size_t r = chunk.begin; r < chunk.end; ++r) {
            const auto o = static_cast<Outcome>(outcome[r]);
            at_outcome = put(outcome_chars, at_outcome, kOutcomeNames[outcome[r]]);
            out.outcome.offsets.set(r + 1, at_outcome);
            const PatternMask fired = gates[r];
            const unsigned bit = 1u << (r & 7);
            mask_out[r] = fired;
            score_out[r] = 0.0;
            if (o == Outcome::kOk) {
              valid_bits = static_cast<std::uint8_t>(valid_bits | bit);
              if (fired == 0) compliant_bits = static_cast<std::uint8_t>(compliant_bits | bit);
              const audit::Verdict& v = texts[fired].verdict;
              score_out[r] = v.risk_score;
              at_level = put(level_chars, at_level, v.risk_level);
              for (std::string_view rule_id : v.rule_ids()) {
                at_rule_char = put(rule_chars, at_rule_char, rule_id);
                out.rule_id_items.offsets.set(++at_rule, at_rule_char);
              }
            } else if (o == Outcome::kError) {
              error_bits = static_cast<std::uint8_t>(error_bits | bit);
              at_error = put(error_chars, at_error, next_error->second);
              ++next_error;
            }
            out.risk_level.offsets.set(r + 1, at_level);
            out.rule_id_lists.set(r + 1, at_rule);
            out.error.offsets.set(r + 1, at_error);
            if ((r & 7) == 7 || r + 1 == chunk.end) {
              valid[r >> 3] = valid_bits;
              has_error[r >> 3] = error_bits;
              compliant[r >> 3] = compliant_bits;
              valid_bits = error_bits = compliant_bits = 0;
            }
          }
        }
      },
      stop, keep_going, max_threads);
  return finished;
}

}  // namespace tarvex::batch
