// Arrow batch input: an array received through the C data interface, then
// audited as a batch.
//
// The input describes an Arrow binary-like array (binary, string, their large
// forms and their view forms, sliced or not, with or without a validity
// bitmap) whose offsets, views, null count and structure are the fuzzer's,
// built with every buffer allocated at exactly the size the layout gives it,
// so that a read past any buffer is an AddressSanitizer report. The interface
// carries no sizes for offset-based buffers: the importer may read a row only
// once the offsets are known to be sound. Properties:
// - the importer accepts the array exactly when it is well formed (as this
//   file models the layout) and otherwise refuses it, with a reason, before
//   reading any row;
// - an accepted array audits, row by row, to what the single-payload audit
//   gives the same bytes: the verdict of an "ok" row, the message of a row
//   that is not UTF-8, and the explicit null outcome of a null row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_gate.hpp"
#include "audit/verdict.hpp"
#include "batch/arrow_c.hpp"
#include "batch/batch_audit.hpp"
#include "batch/payloads.hpp"
#include "check.hpp"
#include "common/utf8.hpp"
#include "matcher/pattern_set.hpp"

namespace {

using tarvex::batch::Outcome;
using tarvex::batch::Payloads;
using tarvex::batch::VerdictColumns;

const tarvex::PatternSet& patterns() {
  static const auto set = [] {
    auto created = tarvex::PatternSet::shared();
    if (!created) {
      std::fprintf(stderr, "no pattern set: %s\n", created.error().c_str());
      std::abort();
    }
    return *created;
  }();
  return *set;
}

// Reads the fuzzer's bytes front to back; zeros once they run out.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <typename T>
  T value() {
    T v{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      v = static_cast<T>(static_cast<std::uint64_t>(v) | std::uint64_t{byte()} << (8 * i));
    }
    return v;
  }
  // The bytes not read yet (payload material).
  std::string_view rest() const {
    return {reinterpret_cast<const char*>(data_ + std::min(at_, size_)), size_ - std::min(at_, size_)};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A buffer of exactly `size` bytes (none past them, even for 0).
struct Exact {
  std::unique_ptr<std::uint8_t[]> bytes;
  explicit Exact(std::size_t size) : bytes(new std::uint8_t[size]) {}
  std::uint8_t* get() const { return bytes.get(); }
};

// Cycles through the payload material, so rows hold the fuzzer's text.
class Filler {
 public:
  explicit Filler(std::string_view material) : material_(material) {}
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = material_.empty() ? 'x' : static_cast<std::uint8_t>(material_[next_++ % material_.size()]);
    }
  }

 private:
  std::string_view material_;
  std::size_t next_ = 0;
};

constexpr const char* kFormats[] = {"z", "u", "Z", "U", "vz", "vu", "i", "vb", "+l"};
constexpr std::int64_t kMaxData = 1 << 16;

void no_release(ArrowArray* array) { array->release = nullptr; }
void no_release_schema(ArrowSchema* schema) { schema->release = nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t shape = in.byte();
  const char* format = kFormats[shape % std::size(kFormats)];
  const std::int64_t length = in.byte() % 24;
  const std::int64_t offset = in.byte() % 12;
  const std::uint8_t nulls = in.byte();
  const std::uint8_t damage = in.byte();  // 0-7: a structural fault, else none
  const std::int64_t slots = offset + length;

  // Structure: validity bitmap and null count.
  std::vector<Exact> owned;
  const bool has_validity = nulls & 1;
  std::int64_t null_count = 0;
  switch ((nulls >> 1) % 4) {
    case 0: null_count = 0; break;
    case 1: null_count = -1; break;
    case 2: null_count = nulls >> 3; break;  // a claim, true or not
    default: null_count = -2 - (nulls >> 3); break;
  }
  std::uint8_t* validity = nullptr;
  if (has_validity) {
    owned.emplace_back(static_cast<std::size_t>((slots + 7) / 8));
    validity = owned.back().get();
    for (std::int64_t i = 0; i < (slots + 7) / 8; ++i) validity[i] = in.byte();
  }
  const bool bitmap_counts = validity != nullptr && null_count != 0;
  auto is_null = [&](std::int64_t slot) {
    return bitmap_counts && ((validity[slot >> 3] >> (slot & 7)) & 1u) == 0;
  };

  // The rows as this file lays them out: bytes, or nullopt for a null row.
  std::vector<std::optional<std::string>> rows(static_cast<std::size_t>(length));
  bool well_formed = Payloads::supported_format(format) && null_count >= -1 &&
                     null_count <= length && !(null_count > 0 && validity == nullptr);
  const bool is_view = format[0] == 'v';
  std::vector<const void*> buffers;
  std::string material_holder;
  Filler filler(in.rest());

  if (!is_view) {
    // Offsets: a start and a signed step per slot, in 32 or 64 bits.
    const bool large = format[0] == 'Z' || format[0] == 'U' || format[0] == '+';
    const std::uint8_t start_kind = in.byte();
    std::int64_t value = start_kind % 4 == 0   ? std::int64_t{INT32_MAX} - (start_kind >> 2)
                         : start_kind % 4 == 1 ? -static_cast<std::int64_t>(start_kind >> 2)
                                               : start_kind >> 2;
    if (large && start_kind % 4 == 0) value = INT64_MAX - (start_kind >> 2);
    std::vector<std::int64_t> offsets;
    for (std::int64_t i = 0; i <= slots; ++i) {
      if (i > 0) {
        const auto step = static_cast<std::int8_t>(in.byte());
        // Wraps as the producer's integers would.
        value = large ? static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + static_cast<std::uint64_t>(step))
                      : static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + static_cast<std::uint32_t>(step));
      }
      offsets.push_back(value);
    }
    owned.emplace_back(offsets.size() * (large ? 8 : 4));
    std::uint8_t* offset_buffer = owned.back().get();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (large) {
        std::memcpy(offset_buffer + 8 * i, &offsets[i], 8);
      } else {
        const auto v32 = static_cast<std::int32_t>(offsets[i]);
        std::memcpy(offset_buffer + 4 * i, &v32, 4);
      }
    }
    bool sound = offsets[static_cast<std::size_t>(offset)] >= 0;
    for (std::int64_t i = offset + 1; i <= slots; ++i) {
      sound = sound && offsets[static_cast<std::size_t>(i)] >= offsets[static_cast<std::size_t>(i - 1)];
    }
    const std::int64_t last = offsets.back();
    if (length > 0 && sound && last > kMaxData) return -1;  // too large a data buffer to make
    // The data buffer: exactly up to the last offset when the offsets are
    // sound; otherwise of a size the fuzzer picks (the array must be refused).
    const std::size_t data_size = length > 0 && sound ? static_cast<std::size_t>(last) : in.byte();
    owned.emplace_back(data_size);
    std::uint8_t* data_buffer = owned.back().get();
    filler.fill(data_buffer, data_size);
    const bool empty_data = length == 0 || last == offsets[static_cast<std::size_t>(offset)];
    const bool drop_data = damage == 1;
    if (length > 0) {
      well_formed = well_formed && sound && (!drop_data || empty_data);
    }
    if (well_formed) {
      for (std::int64_t r = 0; r < length; ++r) {
        const std::int64_t slot = offset + r;
        if (is_null(slot)) continue;
        const auto begin = static_cast<std::size_t>(offsets[static_cast<std::size_t>(slot)]);
        const auto end = static_cast<std::size_t>(offsets[static_cast<std::size_t>(slot + 1)]);
        rows[static_cast<std::size_t>(r)] =
            std::string(reinterpret_cast<const char*>(data_buffer) + begin, end - begin);
      }
    }
    buffers = {validity, damage == 2 ? nullptr : offset_buffer, drop_data ? nullptr : data_buffer};
    if (damage == 2 && length > 0) well_formed = false;
  } else {
    // Views, then 0-3 data buffers of the fuzzer's sizes, then their sizes.
    const std::int64_t data_buffers = in.byte() % 4;
    std::vector<std::int64_t> sizes;
    std::vector<std::uint8_t*> variadic;
    for (std::int64_t b = 0; b < data_buffers; ++b) {
      sizes.push_back(in.byte());
      owned.emplace_back(static_cast<std::size_t>(sizes.back()));
      variadic.push_back(owned.back().get());
      filler.fill(variadic.back(), static_cast<std::size_t>(sizes.back()));
    }
    owned.emplace_back(static_cast<std::size_t>(slots) * 16);
    std::uint8_t* views = owned.back().get();
    for (std::int64_t slot = 0; slot < slots; ++slot) {
      std::uint8_t* view = views + slot * 16;
      const std::uint8_t kind = in.byte();
      std::int32_t len = 0, buffer = 0, at = 0;
      if (kind % 4 == 0) {
        len = kind >> 2;  // 0-63: inline or not, in the first buffer
        at = in.byte();
      } else if (kind % 4 == 1) {
        len = 13 + (kind >> 2);
        buffer = in.byte() % 5 - 1;  // -1 and past the last are out of range
        at = in.byte();
      } else if (kind % 4 == 2) {
        len = static_cast<std::int32_t>(in.value<std::uint32_t>());
        buffer = static_cast<std::int32_t>(in.value<std::uint32_t>());
        at = static_cast<std::int32_t>(in.value<std::uint32_t>());
      } else {
        len = kind >> 4;  // inline
      }
      std::memcpy(view, &len, 4);
      std::memset(view + 4, 0, 12);
      std::optional<std::string> row;
      bool view_sound = len >= 0;
      if (view_sound && len <= 12) {
        std::uint8_t inline_bytes[12] = {};
        filler.fill(inline_bytes, static_cast<std::size_t>(len));
        std::memcpy(view + 4, inline_bytes, static_cast<std::size_t>(len));
        row = std::string(reinterpret_cast<const char*>(inline_bytes), static_cast<std::size_t>(len));
      } else if (view_sound) {
        std::memcpy(view + 8, &buffer, 4);
        std::memcpy(view + 12, &at, 4);
        view_sound = buffer >= 0 && buffer < data_buffers && at >= 0 &&
                     std::int64_t{at} + len <= sizes[static_cast<std::size_t>(buffer)];
        if (view_sound) {
          const auto* source = reinterpret_cast<const char*>(variadic[static_cast<std::size_t>(buffer)]) + at;
          std::memcpy(view + 4, source, 4);  // the prefix
          row = std::string(source, static_cast<std::size_t>(len));
        }
      }
      if (slot < offset) continue;
      if (is_null(slot)) continue;  // a null row's view is never read
      well_formed = well_formed && view_sound;
      rows[static_cast<std::size_t>(slot - offset)] = std::move(row);
    }
    owned.emplace_back(sizes.size() * 8);
    std::uint8_t* size_buffer = owned.back().get();
    if (!sizes.empty()) std::memcpy(size_buffer, sizes.data(), sizes.size() * 8);
    buffers = {validity, damage == 2 ? nullptr : views};
    for (std::uint8_t* b : variadic) buffers.push_back(b);
    buffers.push_back(damage == 1 && data_buffers > 0 ? nullptr : size_buffer);
    if ((damage == 1 && data_buffers > 0) || damage == 2) well_formed = well_formed && length == 0;
  }

  // The array's own buffer list, at its exact size too: one slot more
  // (damage 3) or one fewer (damage 4; for views only without data buffers,
  // since an array that drops its sizes buffer but keeps a data buffer is
  // indistinguishable from one with fewer data buffers).
  const bool fewer = damage == 4 && buffers.size() <= 3;
  const std::size_t n_buffers = buffers.size() + (damage == 3 ? 1 : 0) - (fewer ? 1 : 0);
  owned.emplace_back(std::max<std::size_t>(n_buffers, 1) * sizeof(void*));
  auto* buffer_list = reinterpret_cast<const void**>(owned.back().get());
  std::copy_n(buffers.begin(), std::min(n_buffers, buffers.size()), buffer_list);
  if (n_buffers > buffers.size()) buffer_list[buffers.size()] = nullptr;
  if (damage == 3 && !is_view) well_formed = false;  // a binary array has exactly 3
  if (fewer) well_formed = false;                    // fewer than any layout has

  ArrowArray array{};
  array.length = length;
  array.null_count = null_count;
  array.offset = offset;
  array.n_buffers = static_cast<std::int64_t>(n_buffers);
  array.n_children = damage == 5 ? 1 : 0;  // the children list itself is never read
  array.buffers = damage == 6 ? nullptr : buffer_list;
  array.release = no_release;
  if (damage == 5 || damage == 6) well_formed = false;
  // A view array with one slot more reads it as its (missing) sizes buffer,
  // which is refused once there are rows to read.
  if (damage == 3 && is_view && length > 0) well_formed = false;

  ArrowSchema schema{};
  schema.format = format;
  schema.name = "payload";
  schema.flags = ARROW_FLAG_NULLABLE;
  schema.release = no_release_schema;

  if (!Payloads::supported_format(schema.format)) {
    FUZZ_CHECK(!well_formed, "a supported format is read");
    return 0;
  }
  const Payloads::Checked checked = Payloads::from_arrow(schema.format, array);
  if (!checked.payloads) {
    FUZZ_CHECK(!checked.error.empty(), "a refusal says why");
    FUZZ_CHECK(!well_formed, "a well-formed array is accepted");
    return 0;
  }
  FUZZ_CHECK(well_formed, "a malformed array is refused");

  const Payloads& payloads = *checked.payloads;
  FUZZ_CHECK(payloads.size() == static_cast<std::size_t>(length), "one payload per row");
  VerdictColumns out;
  FUZZ_CHECK(tarvex::batch::audit_batch(patterns(), payloads, 2, {}, out), "the batch finishes");
  FUZZ_CHECK(out.rows == rows.size(), "one verdict per row");
  std::uint64_t payload_bytes = 0;
  std::size_t rule_at = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Outcome outcome = out.outcome_of(r);
    FUZZ_CHECK(out.outcome.at(r) == tarvex::batch::kOutcomeNames[static_cast<std::size_t>(outcome)],
               "the outcome column names the outcome");
    const std::size_t rule_begin = static_cast<std::size_t>(out.rule_id_lists.get(r));
    const std::size_t rule_end = static_cast<std::size_t>(out.rule_id_lists.get(r + 1));
    FUZZ_CHECK(rule_begin == rule_at && rule_end >= rule_begin, "rule ID lists follow each other");
    rule_at = rule_end;
    if (!rows[r]) {
      FUZZ_CHECK(outcome == Outcome::kNull, "a null row has the null outcome");
      FUZZ_CHECK(rule_end == rule_begin && out.error.at(r).empty(), "a null row has no verdict");
      continue;
    }
    const std::string& bytes = *rows[r];
    payload_bytes += bytes.size();
    if (const std::optional<tarvex::Utf8Error> bad = tarvex::validate_utf8(bytes)) {
      FUZZ_CHECK(outcome == Outcome::kError, "a row that is not UTF-8 is an error");
      FUZZ_CHECK(out.error.at(r) == "Invalid UTF-8 payload: " + bad->describe(),
                 "an error row gives the single audit's message");
      FUZZ_CHECK(rule_end == rule_begin, "an error row has no verdict");
      continue;
    }
    FUZZ_CHECK(outcome == Outcome::kOk, "a UTF-8 row is audited");
    const tarvex::audit::Verdict single =
        tarvex::audit::verdict_of(tarvex::audit::run_audit_gates(patterns(), bytes));
    FUZZ_CHECK(out.is_set(out.compliant, r) == single.is_compliant(), "compliance is the single audit's");
    std::uint8_t mask = 0;
    for (std::uint8_t gate : single.fired_gates()) mask = static_cast<std::uint8_t>(mask | 1u << gate);
    FUZZ_CHECK(out.gate_mask.as<const std::uint8_t>()[r] == mask, "fired gates are the single audit's");
    FUZZ_CHECK(out.risk_score.as<const double>()[r] == single.risk_score, "the risk score is the single audit's");
    FUZZ_CHECK(out.risk_level.at(r) == single.risk_level, "the risk level is the single audit's");
    FUZZ_CHECK(rule_end - rule_begin == single.rule_ids().size(), "as many rule IDs as the single audit");
    for (std::size_t k = 0; k < single.rule_ids().size(); ++k) {
      FUZZ_CHECK(out.rule_id_items.at(rule_begin + k) == single.rule_ids()[k],
                 "rule IDs are the single audit's, in gate order");
    }
    FUZZ_CHECK(out.error.at(r).empty(), "an audited row has no error");
  }
  FUZZ_CHECK(out.payload_bytes == payload_bytes, "the bytes audited are the non-null rows' bytes");
  return 0;
}
