/*
 * Wraps the POSIX calls behind whole-file reads and writes. UniqueFd closes its descriptor on
 * reset or destruction, and read_regular_file reads relative to the working directory through
 * read_regular_file_at. write_all loops over each piece until every byte has been written.
 */
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex {

#ifndef O_CLOEXEC
// Where O_CLOEXEC is not defined, the open adds no such flag.
#define O_CLOEXEC 0
#endif

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_checked() noexcept {
  const int fd = std::exchange(fd_, -1);
  // fd_ is cleared before close runs, so the object is empty whether or not close fails; EINTR
  // returns 0.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

std::optional<std::string> read_regular_file(std::string_view path, FileCheck check) {
  return read_regular_file_at(AT_FDCWD, path, check);
}

std::optional<std::string> read_regular_file_at(int dir_fd, std::string_view name_text,
                                                FileCheck check) {
  // A NUL would end the C string early, and a different name would be opened.
  if (name_text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(name_text);
  struct stat st;
  if (check == FileCheck::kStat &&
      (::fstatat(dir_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))) {
    return std::nullopt;
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The type is checked again on the opened descriptor, because the name may now refer to another
  // file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // The size is a hint: read to the end, as some regular files (procfs)
  // report 0 and others may have grown since.
  std::string data;
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte beyond the reported size lets the read that returns 0 confirm the end without a
  // resize. A file reporting size 0 starts with one byte, and the buffer doubles whenever it is
  // full.
  data.resize(size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(data.size() * 2);
    const ssize_t got = ::read(fd.get(), data.data() + filled, data.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  data.resize(filled);
  return data;
}

int write_all(int fd, std::span<const std::string> pieces) noexcept {
  for (const std::string& piece : pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const ssize_t wrote = ::write(fd, piece.data() + done, piece.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A short write advances done, and the loop writes the rest of the piece.
      done += static_cast<std::size_t>(wrote);
    }
  }
  return 0;
}

}  // namespace tarvex
