// DbCache: compiled prefilter databases kept on disk between runs.
//
// An entry is named by a key that the caller derives from everything the
// database depends on (see RuleSet: the expressions and flags, the Vectorscan
// version, the CPU features and kRewriteVersion), so a changed input never
// finds a stale entry. An entry's file holds a magic line, the SHA-256 of the
// serialised database and the database; load() returns nothing unless the
// hash matches and Vectorscan accepts the database for this platform, so a
// damaged, truncated or foreign entry is recompiled, never trusted. store()
// writes to a fresh temporary file in the directory and renames it into
// place, so readers see a whole entry or none.
//
// The directory must be private: open() creates it (mode 0700, parents
// included) when missing and refuses it unless it is a real directory (not
// a link) owned by the current user with no group or other permissions.
// Refusals and write failures (read-only or full disk) are reported as text
// by the call that met them; callers then work without the cache.
//
// Thread safety: a DbCache holds only its path; load() and store() may run
// from many threads at once (distinct keys, or the same key: the rename is
// atomic).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::rules {

class DbCache {
 public:
  // The cache at `directory`, created if missing; nullopt with `error` set
  // when it cannot be used.
  [[nodiscard]] static std::optional<DbCache> open(const std::string& directory, std::string& error);

  // The serialised database stored under `key`, verified; nullopt when absent or not trustworthy.
  [[nodiscard]] std::optional<std::string> load(std::string_view key) const;

  // Stores `bytes` under `key`; false with `error` set on failure.
  [[nodiscard]] bool store(std::string_view key, std::string_view bytes, std::string& error) const;

  const std::string& directory() const noexcept { return directory_; }

 private:
  explicit DbCache(std::string directory) : directory_(std::move(directory)) {}
  std::string path_of(std::string_view key) const;
  std::string directory_;
};

// Hex SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tarvex::rules
