/*
 * Builds Payloads, a read-only view over row texts given either as string_views or as an Arrow C
 * data interface array, holding pointers into the caller's buffers instead of copies. from_arrow
 * accepts the six binary and string formats (32-bit offsets, 64-bit offsets and views) and rejects
 * bad lengths, offsets, null counts, buffer counts and missing pointers with a message. It then
 * checks that offsets never decrease, in parallel on the pool for large arrays, or checks every
 * valid view's length and buffer range. Each path sums the rows' bytes into total_bytes_, and
 * view_row decodes one view entry for reading.
 */
#include "batch/payloads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/pool.hpp"

namespace tarvex::batch {

namespace {

// An Arrow view entry holds a 4-byte length, then either up to 12 inline bytes or a prefix, a
// buffer index and an offset.
constexpr std::size_t kViewSize = 16;      // bytes per view
constexpr std::int32_t kInlineLimit = 12;  // longer values live in a data buffer

std::string row_error(const char* what, std::int64_t index) {
  return std::string(what) + " at offset index " + std::to_string(index);
}

template <typename Offset>
std::string check_offsets_serially(const Offset* offsets, std::int64_t first, std::int64_t count,
                                   std::uint64_t& total) {
  // count rows span count+1 offsets, from first through first+count; for offsets [0,3,3,7] with
  // first 0 and count 3, total is 7.
  Offset previous = offsets[first];
  if (previous < 0) return row_error("negative offset", first);
  for (std::int64_t i = first + 1; i <= first + count; ++i) {
    const Offset current = offsets[i];
    if (current < previous) {
      // Previous is never negative here, so a value below it that is negative is reported as
      // overflowed.
      return row_error(current < 0 ? "negative (overflowed) offset" : "offsets not monotonic", i);
    }
    previous = current;
  }
  total = static_cast<std::uint64_t>(previous - offsets[first]);
  return {};
}

// Below this many offsets one thread reads them faster than the pool starts.
constexpr std::int64_t kParallelOffsets = std::int64_t{1} << 20;

// The offsets must start at 0 or more and never decrease. A large array's
// offsets are read from memory at the speed of one core's bandwidth, a good
// share of a whole batch's time, so pieces of them are checked in parallel;
// the first bad piece is then checked alone for the message.
template <typename Offset>
std::string check_offsets(const Offset* offsets, std::int64_t first, std::int64_t count,
                          std::uint64_t& total, std::size_t max_threads) {
  // The parallel pass only checks order, so every offset being non-negative follows from
  // offsets[first] being at least 0; small arrays, or a negative first offset, go straight to the
  // serial check.
  if (count < kParallelOffsets || offsets[first] < 0) {
    return check_offsets_serially(offsets, first, count, total);
  }
  constexpr std::size_t kPieces = 64;
  // Rounded up so that 64 pieces cover every offset; a count of 2^20 gives 16384 per piece.
  const std::int64_t per_piece = (count + kPieces - 1) / kPieces;
  std::vector<std::uint8_t> bad(kPieces, 0);
  std::atomic<bool> stop{false};
  const bool finished = run_on_pool(
      kPieces,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t piece = begin; piece < end; ++piece) {
          // Piece k compares offsets [from, to] pairwise: each pair once overall.
          const std::int64_t from = first + static_cast<std::int64_t>(piece) * per_piece;
          const std::int64_t to = std::min(first + count, from + per_piece);
          bool decreasing = false;
          // Neighbouring pieces share their boundary offset, so every adjacent pair is compared
          // exactly once, with no early exit.
          for (std::int64_t i = from + 1; i <= to; ++i) decreasing |= offsets[i] < offsets[i - 1];
          bad[piece] = decreasing;
        }
      },
      stop, [] { return true; }, max_threads);
  const auto first_bad = std::find(bad.begin(), bad.end(), 1);
  // The serial rerun finds the exact bad index for the message and sets total.
  if (!finished || first_bad != bad.end()) return check_offsets_serially(offsets, first, count, total);
  total = static_cast<std::uint64_t>(offsets[first + count] - offsets[first]);
  return {};
}

}  // namespace

Payloads Payloads::from_views(std::span<const std::string_view> rows,
                              std::span<const std::uint8_t> is_null) {
  Payloads p;
  p.kind_ = Kind::kViews;
  p.size_ = rows.size();
  p.rows_ = rows;
  p.is_null_ = is_null;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Null rows add nothing to the total; an empty is_null means that no row is null.
    if (is_null.empty() || !is_null[i]) p.total_bytes_ += rows[i].size();
  }
  return p;
}

bool Payloads::supported_format(const char* format) noexcept {
  for (const char* known : {"z", "u", "Z", "U", "vz", "vu"}) {
    if (std::strcmp(format, known) == 0) return true;
  }
  return false;
}

Payloads::Checked Payloads::from_arrow(const char* format, const ArrowArray& array,
                                       std::size_t max_threads) {
  auto refuse = [](std::string why) { return Checked{std::nullopt, std::move(why)}; };
  if (!supported_format(format)) return refuse(std::string("unsupported Arrow format '") + format + "'");
  const bool is_view = format[0] == 'v';
  // This also keeps offset + length + 1, the count of offsets read, within int64.
  if (array.length < 0 || array.offset < 0 || array.length > INT64_MAX - array.offset - 1) {
    return refuse("array length " + std::to_string(array.length) + " and offset " +
                  std::to_string(array.offset) + " are out of range");
  }
  // A null count of -1 means "not computed".
  if (array.null_count < -1 || array.null_count > array.length) {
    return refuse("array null count " + std::to_string(array.null_count) +
                  " does not fit its length " + std::to_string(array.length));
  }
  if (array.n_children != 0 || array.dictionary != nullptr) {
    return refuse("a binary array has no children or dictionary");
  }
  if (!is_view && array.n_buffers != 3) {
    return refuse("a binary array has 3 buffers, not " + std::to_string(array.n_buffers));
  }
  if (is_view && array.n_buffers < 3) {
    return refuse("a binary view array has at least 3 buffers, not " +
                  std::to_string(array.n_buffers));
  }
  if (array.buffers == nullptr) return refuse("the array's buffer list is missing");

  Payloads p;
  p.size_ = static_cast<std::size_t>(array.length);
  p.offset_ = array.offset;
  p.validity_ = static_cast<const std::uint8_t*>(array.buffers[0]);
  if (array.null_count > 0 && p.validity_ == nullptr) {
    return refuse("the array has nulls but no validity bitmap");
  }
  // With a null count of -1 a bitmap that is present is kept, and rows are tested against it.
  if (array.null_count == 0) p.validity_ = nullptr;  // every row is valid
  // Returns before any buffer is touched, so an empty array may have missing buffers.
  if (array.length == 0) return Checked{p, {}};

  if (!is_view) {
    const bool large = format[0] == 'Z' || format[0] == 'U';
    p.kind_ = large ? Kind::kOffsets64 : Kind::kOffsets32;
    p.data_ = static_cast<const char*>(array.buffers[2]);
    // A missing data buffer is tolerated only when every row is empty; this is checked after the
    // total is known.
    if (p.data_ == nullptr) p.data_ = "";  // only empty rows can point here
    if (array.buffers[1] == nullptr) return refuse("the array's offsets buffer is missing");
    std::string error;
    if (large) {
      p.offsets64_ = static_cast<const std::int64_t*>(array.buffers[1]);
      error = check_offsets(p.offsets64_, array.offset, array.length, p.total_bytes_, max_threads);
    } else {
      p.offsets32_ = static_cast<const std::int32_t*>(array.buffers[1]);
      error = check_offsets(p.offsets32_, array.offset, array.length, p.total_bytes_, max_threads);
    }
    if (!error.empty()) return refuse(error);
    if (p.total_bytes_ != 0 && array.buffers[2] == nullptr) {
      return refuse("the array's data buffer is missing");
    }
    return Checked{p, {}};
  }

  // Views: buffers are validity, views, the variadic data buffers, and last
  // the sizes of those data buffers (int64 each).
  p.kind_ = Kind::kBinaryView;
  p.views_ = static_cast<const std::uint8_t*>(array.buffers[1]);
  if (p.views_ == nullptr) return refuse("the array's views buffer is missing");
  // Validity, views and the trailing sizes buffer are not data buffers, hence the 3.
  const std::int64_t data_buffers = array.n_buffers - 3;
  p.variadic_ = array.buffers + 2;
  const auto* sizes = static_cast<const std::int64_t*>(array.buffers[array.n_buffers - 1]);
  if (data_buffers > 0 && sizes == nullptr) return refuse("the array's buffer sizes are missing");
  for (std::int64_t b = 0; b < data_buffers; ++b) {
    if (sizes[b] < 0) return refuse("negative size of data buffer " + std::to_string(b));
    if (sizes[b] > 0 && p.variadic_[b] == nullptr) {
      return refuse("data buffer " + std::to_string(b) + " is missing");
    }
  }
  // Null rows are skipped, so their views are neither checked nor counted.
  for (std::int64_t i = array.offset; i < array.offset + array.length; ++i) {
    // Validity bits are LSB-first: row 10 is bit 2 of byte 1.
    if (p.validity_ != nullptr && ((p.validity_[i >> 3] >> (i & 7)) & 1u) == 0) continue;
    const std::uint8_t* view = p.views_ + static_cast<std::size_t>(i) * kViewSize;
    std::int32_t length, buffer, at;
    std::memcpy(&length, view, 4);
    if (length < 0) return refuse(row_error("negative view length", i));
    p.total_bytes_ += static_cast<std::uint64_t>(length);
    // Inline values point into no data buffer, so nothing more is checked for them.
    if (length <= kInlineLimit) continue;
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&at, view + 12, 4);
    if (buffer < 0 || buffer >= data_buffers) return refuse(row_error("view buffer index out of range", i));
    // Widened to int64 so that at + length cannot overflow before the comparison.
    if (at < 0 || static_cast<std::int64_t>(at) + length > sizes[buffer]) {
      return refuse(row_error("view outside its data buffer", i));
    }
  }
  return Checked{p, {}};
}

std::string_view Payloads::view_row(std::uint64_t at) const noexcept {
  const std::uint8_t* view = views_ + at * kViewSize;
  std::int32_t length;
  std::memcpy(&length, view, 4);
  // A length of 12 or less reads the bytes straight from the view, starting at byte 4.
  if (length <= kInlineLimit) {
    return std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length));
  }
  std::int32_t buffer, offset;
  std::memcpy(&buffer, view + 8, 4);
  std::memcpy(&offset, view + 12, 4);
  // The buffer index and offset are not checked here; from_arrow tested them for valid rows.
  const char* data = static_cast<const char*>(variadic_[buffer]);
  return std::string_view(data + offset, static_cast<std::size_t>(length));
}

}  // namespace tarvex::batch
