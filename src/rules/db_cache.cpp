#include "rules/db_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/hex.hpp"
#include "common/regular_file.hpp"

namespace tarvex::rules {

namespace {

constexpr std::string_view kMagic = "tarvex-prefilter-db 2\n";
constexpr std::size_t kHashHexLength = 64;

std::string describe_errno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Creates `directory` and its missing parents (mode 0700 for each one made).
bool make_directories(const std::string& directory, std::string& error) {
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = directory.find('/', at + 1);
    const std::string prefix = directory.substr(0, at);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      error = describe_errno("cannot create " + prefix, errno);
      return false;
    }
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hex_encode(std::span<const std::uint8_t>(digest, length));
}

std::optional<DbCache> DbCache::open(const std::string& directory, std::string platform,
                                     std::string& error) {
  if (directory.empty() || directory.find('\0') != std::string::npos) {
    error = "no usable cache directory";
    return std::nullopt;
  }
  if (!make_directories(directory, error)) return std::nullopt;
  // Opened once, without following a final link; every entry is then read
  // and written relative to this descriptor, so a link swapped in later is
  // never followed either.
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    error = code == ELOOP || code == ENOTDIR
                ? directory + " is not a directory (a symbolic link or a file is in its place)"
                : describe_errno("cannot open " + directory, code);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = describe_errno("cannot inspect " + directory, errno);
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    error = directory + " is not owned by the current user";
    return std::nullopt;
  }
  // Others may read compiled prefilters (their entries are checked against
  // their hash anyway); they must not be able to replace them.
  if ((st.st_mode & 022) != 0) {
    error = directory + " is writable by other users (group and others must not write it)";
    return std::nullopt;
  }
  // One line each in the header: no line breaks inside.
  std::replace(platform.begin(), platform.end(), '\n', ' ');
  return DbCache(directory, std::move(platform), std::move(fd));
}

std::string DbCache::header(std::string_view key) const {
  std::string out(kMagic);
  out += "key ";
  out += key;
  out += "\nplatform ";
  out += platform_;
  out += '\n';
  return out;
}

std::string DbCache::name_of(std::string_view key) { return std::string(key) + ".hsdb"; }

std::optional<std::string> DbCache::load(std::string_view key) const {
  // A link or anything but a regular file in an entry's place is no entry.
  UniqueFd fd(::openat(dir_.get(), name_of(key).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string file;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    file.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view rest = file;
  const std::string expected = header(key);
  if (!rest.starts_with(expected)) return std::nullopt;
  rest.remove_prefix(expected.size());
  if (rest.size() < kHashHexLength + 1 || rest[kHashHexLength] != '\n') return std::nullopt;
  const std::string_view hash = rest.substr(0, kHashHexLength);
  rest.remove_prefix(kHashHexLength + 1);
  if (sha256_hex(rest) != hash) return std::nullopt;
  return std::string(rest);
}

bool DbCache::store(std::string_view key, std::string_view bytes, std::string& error) const {
  // A fresh temporary name (O_EXCL: never an existing file or link), renamed
  // over the entry's name once complete: a reader sees a whole entry or none.
  static std::atomic<std::uint64_t> counter{0};
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = ".tmp-" + std::string(key) + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
    fd = UniqueFd(::openat(dir_.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    error = describe_errno("cannot write to " + directory_, errno);
    return false;
  }
  std::string head = header(key);
  head += sha256_hex(bytes);
  head += '\n';
  const bool written = write_all(fd.get(), head) && write_all(fd.get(), bytes);
  const int saved = errno;
  if (!written || fd.close_checked() != 0) {
    error = describe_errno("cannot write to " + directory_, written ? errno : saved);
    ::unlinkat(dir_.get(), temporary.c_str(), 0);
    return false;
  }
  if (::renameat(dir_.get(), temporary.c_str(), dir_.get(), name_of(key).c_str()) != 0) {
    error = describe_errno("cannot write to " + directory_, errno);
    ::unlinkat(dir_.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace tarvex::rules
