// Payloads: the rows of a batch audit, read in place.
//
// A Payloads is either a list of views (with a null flag per row) that the
// caller keeps alive, or an Arrow binary-like array read through the C data
// interface without a copy: binary and string with 32- or 64-bit offsets
// ("z", "u", "Z", "U") and their view layouts ("vz", "vu"), sliced (non-zero
// offset) or not, with or without a validity bitmap.
//
// from_arrow() checks everything the interface lets a reader check before any
// row is read: the type, buffer and child counts, length and offset, and the
// offsets themselves (non-negative, monotonic, within 64 bits); for views,
// each view's length and its place inside its data buffer, whose sizes the
// layout carries. The C data interface carries no sizes for offset-based
// buffers, so their offsets are all that can be checked there.
//
// Thread safety: a Payloads is read-only once built; row() is safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "batch/arrow_c.hpp"

namespace tarvex::batch {

class Payloads {
 public:
  enum class FormatCheck { kSupported,
                           kUnsupportedType };

  // Views the caller keeps alive; is_null may be empty (no nulls) or one flag
  // per row.
  static Payloads from_views(std::span<const std::string_view> rows,
                             std::span<const std::uint8_t> is_null);

  // Rows that lie end to end in `data`: row i is data[offsets[i],
  // offsets[i + 1]) for i < rows; no row is null. Both stay the caller's.
  static Payloads from_contiguous(const char* data, const std::int64_t* offsets,
                                  std::size_t rows) noexcept {
    Payloads p;
    p.kind_ = Kind::kOffsets64;
    p.size_ = rows;
    p.data_ = data;
    p.offsets64_ = offsets;
    p.total_bytes_ = rows == 0 ? 0 : static_cast<std::uint64_t>(offsets[rows] - offsets[0]);
    return p;
  }

  // Whether `format` (an ArrowSchema format string) is a type read here.
  static bool supported_format(const char* format) noexcept;

  // Validates `array` of type `format` (supported_format() true) and views it;
  // the error text on failure. The array must outlive the Payloads.
  struct Checked;
  // Offsets of large arrays are checked on the scan pool, by at most
  // `max_threads` of its workers (0: all).
  static Checked from_arrow(const char* format, const ArrowArray& array,
                            std::size_t max_threads = 0);

  std::size_t size() const noexcept { return size_; }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }

  // Whether the rows lie end to end in one data buffer (the offset layouts):
  // then row i is data()[start(i), start(i + 1)) for i < size(), null or not.
  bool contiguous() const noexcept {
    return kind_ == Kind::kOffsets32 || kind_ == Kind::kOffsets64;
  }
  const char* data() const noexcept { return data_; }
  std::uint64_t start(std::size_t i) const noexcept {
    const std::uint64_t at = static_cast<std::uint64_t>(offset_) + i;
    return kind_ == Kind::kOffsets32 ? static_cast<std::uint64_t>(offsets32_[at])
                                     : static_cast<std::uint64_t>(offsets64_[at]);
  }
  bool is_null(std::size_t i) const noexcept {
    if (kind_ == Kind::kViews) return !is_null_.empty() && is_null_[i];
    const std::uint64_t at = static_cast<std::uint64_t>(offset_) + i;
    return validity_ != nullptr && ((validity_[at >> 3] >> (at & 7)) & 1u) == 0;
  }

  // Row i, or nullopt for a null row.
  std::optional<std::string_view> row(std::size_t i) const noexcept {
    if (kind_ == Kind::kViews) {
      if (!is_null_.empty() && is_null_[i]) return std::nullopt;
      return rows_[i];
    }
    const std::uint64_t at = static_cast<std::uint64_t>(offset_) + i;
    if (validity_ != nullptr && ((validity_[at >> 3] >> (at & 7)) & 1u) == 0) return std::nullopt;
    switch (kind_) {
      case Kind::kOffsets32:
        return std::string_view(data_ + offsets32_[at],
                                static_cast<std::size_t>(offsets32_[at + 1] - offsets32_[at]));
      case Kind::kOffsets64:
        return std::string_view(data_ + offsets64_[at],
                                static_cast<std::size_t>(offsets64_[at + 1] - offsets64_[at]));
      default:
        return view_row(at);
    }
  }

 private:
  enum class Kind { kViews,
                    kOffsets32,
                    kOffsets64,
                    kBinaryView };

  std::string_view view_row(std::uint64_t at) const noexcept;

  Kind kind_ = Kind::kViews;
  std::size_t size_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::span<const std::string_view> rows_;
  std::span<const std::uint8_t> is_null_;
  std::int64_t offset_ = 0;
  const std::uint8_t* validity_ = nullptr;
  const std::int32_t* offsets32_ = nullptr;
  const std::int64_t* offsets64_ = nullptr;
  const char* data_ = nullptr;
  const std::uint8_t* views_ = nullptr;
  const void* const* variadic_ = nullptr;
};

struct Payloads::Checked {
  std::optional<Payloads> payloads;
  std::string error;  // why the array was refused, when payloads is empty
};

}  // namespace tarvex::batch
