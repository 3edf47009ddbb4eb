// PayloadBuffer: the owned copy of a payload that an asynchronous audit
// carries to the worker pool.
//
// The copy is made on the caller's thread (the event loop's), so its cost is
// the loop's. Large copies reuse the memory of earlier ones: writing to pages
// that the process has never touched costs a page fault each, and on some
// hosts (virtual machines in particular) that is as slow as matching the
// payload. Buffers of at least kRecycleMin bytes go back to a small
// process-wide cache when released, bounded by kCacheBytes in all; smaller
// ones use the allocator as usual.
//
// Thread safety: a buffer is owned by one thread at a time; copy_of() and the
// release of buffers may happen on any threads at once. After fork() the
// child keeps the cache.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvex::async_engine {

class PayloadBuffer {
 public:
  static constexpr std::size_t kRecycleMin = std::size_t{64} << 10;
  static constexpr std::size_t kCacheBytes = std::size_t{32} << 20;

  PayloadBuffer() noexcept = default;
  // A copy of `text`; throws std::bad_alloc.
  static PayloadBuffer copy_of(std::string_view text);

  PayloadBuffer(PayloadBuffer&& other) noexcept;
  PayloadBuffer& operator=(PayloadBuffer&& other) noexcept;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;
  ~PayloadBuffer() { reset(); }

  // Never a null pointer, even when empty (the matcher refuses one).
  std::string_view view() const noexcept { return {data_ != nullptr ? data_ : "", size_}; }
  // Releases the memory now (to the cache when large enough).
  void reset() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarvex::async_engine
