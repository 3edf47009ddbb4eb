#include "rules/db_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/hex.hpp"
#include "common/regular_file.hpp"

namespace tarvex::rules {

namespace {

constexpr std::string_view kMagic = "tarvex-prefilter-db 1\n";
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

std::optional<DbCache> DbCache::open(const std::string& directory, std::string& error) {
  if (directory.empty() || directory.find('\0') != std::string::npos) {
    error = "no usable cache directory";
    return std::nullopt;
  }
  if (!make_directories(directory, error)) return std::nullopt;
  struct stat st;
  if (::lstat(directory.c_str(), &st) != 0) {
    error = describe_errno("cannot inspect " + directory, errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = directory + " is not a directory";
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    error = directory + " is not owned by the current user";
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0) {
    error = directory + " is accessible to other users (mode must be 0700)";
    return std::nullopt;
  }
  return DbCache(directory);
}

std::string DbCache::path_of(std::string_view key) const {
  return directory_ + "/" + std::string(key) + ".hsdb";
}

std::optional<std::string> DbCache::load(std::string_view key) const {
  std::optional<std::string> file = read_regular_file(path_of(key));
  if (!file) return std::nullopt;
  std::string_view rest = *file;
  if (!rest.starts_with(kMagic)) return std::nullopt;
  rest.remove_prefix(kMagic.size());
  if (rest.size() < kHashHexLength + 1 || rest[kHashHexLength] != '\n') return std::nullopt;
  const std::string_view hash = rest.substr(0, kHashHexLength);
  rest.remove_prefix(kHashHexLength + 1);
  if (sha256_hex(rest) != hash) return std::nullopt;
  return std::string(rest);
}

bool DbCache::store(std::string_view key, std::string_view bytes, std::string& error) const {
  std::string temporary = directory_ + "/.tmp-" + std::string(key) + "-XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    error = describe_errno("cannot write to " + directory_, errno);
    return false;
  }
  std::string header(kMagic);
  header += sha256_hex(bytes);
  header += '\n';
  const bool written = write_all(fd.get(), header) && write_all(fd.get(), bytes);
  const int saved = errno;
  if (!written || fd.close_checked() != 0) {
    error = describe_errno("cannot write to " + directory_, written ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path_of(key).c_str()) != 0) {
    error = describe_errno("cannot write to " + directory_, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tarvex::rules
