/*
 * Opens a directory relative to a descriptor without blocking and, when asked, without following a
 * final symbolic link, then lists it through a DIR stream that takes over the descriptor. Where
 * the platform lacks O_CLOEXEC or O_DIRECTORY those flags become zero, and where dirent has no
 * type field every entry is reported as unknown.
 */
#include "scanner/directory.hpp"

#include <fcntl.h>

namespace tarvex::scanner {

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif

UniqueFd open_directory(int at, const char* name, bool follow_link) {
  // O_NONBLOCK: should the entry have been swapped for a FIFO, fail rather
  // than wait for a writer.
  const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  return UniqueFd(::openat(at, name, follow_link ? flags : flags | O_NOFOLLOW));
}

namespace {

EntryType entry_type([[maybe_unused]] const dirent& entry) {
#ifdef DT_UNKNOWN
  switch (entry.d_type) {
    case DT_UNKNOWN: return EntryType::unknown;
    case DT_DIR: return EntryType::directory;
    case DT_REG: return EntryType::regular;
    case DT_LNK: return EntryType::link;
    default: return EntryType::other;
  }
#else
  return EntryType::unknown;
#endif
}

}  // namespace

bool list_directory(UniqueFd directory,
                    const std::function<void(std::string_view name, EntryType type)>& on_entry) {
  DirHandle dir(::fdopendir(directory.get()));
  if (!dir) return false;
  // The release comes only after fdopendir succeeds: on failure the UniqueFd still owns and closes
  // the descriptor, while on success closedir will, so keeping it too would close it twice.
  static_cast<void>(directory.release());  // the DIR owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    on_entry(name, entry_type(*entry));
  }
  return true;
}

}  // namespace tarvex::scanner
