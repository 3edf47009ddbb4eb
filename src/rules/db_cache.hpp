// DbCache: compiled prefilter databases kept on disk between runs.
//
// An entry is named by a key that the caller derives from everything the
// database depends on (see RuleSet: the expressions and flags, the Vectorscan
// version, the CPU features and kRewriteVersion), so a changed input never
// finds a stale entry. An entry's file holds a magic line, its own key, the
// platform it was built on (the caller's signature: Vectorscan version and
// CPU features), the SHA-256 of the serialised database and the database;
// load() returns nothing unless all of them match and Vectorscan accepts the
// database, so a damaged, truncated, renamed or foreign entry (another
// machine's, in a shared home directory) is recompiled, never trusted. store()
// writes to a fresh temporary file in the directory and renames it into
// place, so readers see a whole entry or none.
//
// The directory must be the user's own: open() creates it (mode 0700,
// parents included) when missing and refuses it unless it is a real
// directory (not a link) owned by the current user that neither group nor
// others may write (0755 is used, 0775 refused).
// Refusals and write failures (read-only or full disk) are reported as text
// by the call that met them; callers then work without the cache.
//
// The directory is opened once (never through a final symbolic link) and
// entries are read and written relative to it, never through a link either.
//
// Thread safety: load() and store() may run from many threads at once
// (distinct keys, or the same key: the rename is atomic).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/regular_file.hpp"

namespace tarvex::rules {

class DbCache {
 public:
  // The cache at `directory`, created if missing; nullopt with `error` set
  // when it cannot be used.
  // Entries are written and accepted for `platform` only.
  [[nodiscard]] static std::optional<DbCache> open(const std::string& directory,
                                                   std::string platform, std::string& error);

  // The serialised database stored under `key`, verified; nullopt when absent or not trustworthy.
  [[nodiscard]] std::optional<std::string> load(std::string_view key) const;

  // Stores `bytes` under `key`; false with `error` set on failure.
  [[nodiscard]] bool store(std::string_view key, std::string_view bytes, std::string& error) const;

  const std::string& directory() const noexcept { return directory_; }

 private:
  DbCache(std::string directory, std::string platform, UniqueFd dir)
      : directory_(std::move(directory)), platform_(std::move(platform)), dir_(std::move(dir)) {}
  static std::string name_of(std::string_view key);
  std::string header(std::string_view key) const;
  std::string directory_;
  std::string platform_;
  UniqueFd dir_;  // the directory, opened without following a link
};

// Hex SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tarvex::rules
