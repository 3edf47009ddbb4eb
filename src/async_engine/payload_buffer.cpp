#include "async_engine/payload_buffer.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace tarvex::async_engine {

namespace {

// Released large buffers, most recent last (its pages are the likeliest to be
// in cache). Fixed capacity, so that releasing never allocates.
class BufferCache {
 public:
  BufferCache() { pthread_atfork(&before_fork, &after_fork, &after_fork); }

  // A cached buffer of at least `size` bytes and not more than twice that, or
  // null; `capacity` receives its size.
  char* take(std::size_t size, std::size_t& capacity) noexcept {
    std::lock_guard lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (blocks_[i].capacity >= size && blocks_[i].capacity / 2 <= size) {
        Block block = blocks_[i];
        blocks_[i] = blocks_[--count_];
        bytes_ -= block.capacity;
        capacity = block.capacity;
        return block.data;
      }
    }
    return nullptr;
  }

  // Keeps `data` if there is room; false if the caller must free it.
  bool keep(char* data, std::size_t capacity) noexcept {
    std::lock_guard lock(mutex_);
    if (count_ == blocks_.size() || bytes_ + capacity > PayloadBuffer::kCacheBytes) return false;
    blocks_[count_++] = {data, capacity};
    bytes_ += capacity;
    return true;
  }

 private:
  struct Block {
    char* data;
    std::size_t capacity;
  };
  static void before_fork() noexcept;
  static void after_fork() noexcept;

  std::mutex mutex_;
  std::array<Block, PayloadBuffer::kCacheBytes / PayloadBuffer::kRecycleMin> blocks_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

BufferCache& cache() {
  static BufferCache* const instance = new BufferCache;  // pool threads use it up to exit
  return *instance;
}

// Held across fork() so the child gets a consistent cache.
void BufferCache::before_fork() noexcept { cache().mutex_.lock(); }
void BufferCache::after_fork() noexcept { cache().mutex_.unlock(); }

// Large capacities are rounded up so that payloads of similar sizes share
// buffers.
constexpr std::size_t kGrain = std::size_t{64} << 10;

}  // namespace

PayloadBuffer PayloadBuffer::copy_of(std::string_view text) {
  PayloadBuffer buffer;
  if (text.size() >= kRecycleMin) {
    buffer.data_ = cache().take(text.size(), buffer.capacity_);
    if (buffer.data_ == nullptr) {
      buffer.capacity_ = (text.size() + kGrain - 1) / kGrain * kGrain;
      buffer.data_ = new char[buffer.capacity_];
    }
  } else if (!text.empty()) {
    buffer.capacity_ = text.size();
    buffer.data_ = new char[buffer.capacity_];
  }
  if (!text.empty()) std::memcpy(buffer.data_, text.data(), text.size());
  buffer.size_ = text.size();
  return buffer;
}

PayloadBuffer::PayloadBuffer(PayloadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PayloadBuffer& PayloadBuffer::operator=(PayloadBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PayloadBuffer::reset() noexcept {
  char* data = std::exchange(data_, nullptr);
  const std::size_t capacity = std::exchange(capacity_, 0);
  size_ = 0;
  if (data == nullptr) return;
  if (capacity >= kRecycleMin && cache().keep(data, capacity)) return;
  delete[] data;
}

}  // namespace tarvex::async_engine
