// Reading a governance file: the whole of a regular file, or nothing; and
// writing a whole output to a descriptor (write_all).
//
// read_regular_file(path) follows symbolic links and reads only regular files:
// it checks the type with stat() before opening (so a device is never opened)
// and again with fstat() on the descriptor it opened with O_NONBLOCK (so a path
// swapped for a FIFO in between cannot block the read). A FIFO, a socket, a
// device, a directory, a missing or unreadable file, or a path holding a NUL
// byte all give nullopt. The descriptor is closed before the call returns.
// read_regular_file_at() does the same for a name relative to an open
// directory. A caller that has just learnt that the entry is a regular file
// (from the directory listing, or its own stat) may skip the first check
// with kCheckedByCaller; the fstat() check still applies. Safe from any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex {

// Owner of one file descriptor (-1 when empty).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;
  // Closes and reports the error close() gave (0 when none); EINTR counts as
  // closed (POSIX leaves the descriptor's state open there, and every system
  // we know has released it). For files whose last writes must be known good.
  [[nodiscard]] int close_checked() noexcept;
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class FileCheck : bool {
  kStat,
  kCheckedByCaller,
};

// Writes every piece to `fd` in order, again after EINTR and short writes;
// 0, or the errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::span<const std::string> pieces) noexcept;

[[nodiscard]] std::optional<std::string> read_regular_file(std::string_view path,
                                                           FileCheck check = FileCheck::kStat);

// `name` relative to the directory open as `dir_fd` (or AT_FDCWD).
[[nodiscard]] std::optional<std::string> read_regular_file_at(int dir_fd, std::string_view name,
                                                              FileCheck check = FileCheck::kStat);

}  // namespace tarvex
