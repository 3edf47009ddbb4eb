#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex {

namespace {

// Owner of one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

}  // namespace

std::optional<std::string> read_regular_file(std::string_view path_text, FileCheck check) {
  if (path_text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string path(path_text);
  struct stat st;
  if (check == FileCheck::kStat && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    return std::nullopt;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // The size is a hint: read to the end, as some regular files (procfs)
  // report 0 and others may have grown since.
  std::string data;
  std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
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

}  // namespace tarvex
