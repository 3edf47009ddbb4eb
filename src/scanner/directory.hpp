// What the scanner's two directory walks share: opening a directory without
// blocking, listing it, and the bounds on the descriptors they hold.
//
// The file walk (scanner/walker.hpp) lists the source tree in parallel for a
// scan: it never follows a symbolic link below its root and reads each
// directory in one go, so it holds one descriptor per listing in flight. The
// rule walk (scanner/rule_loader.hpp) is sequential: it follows links,
// enters each directory once by device and inode, and opens entries relative
// to the descriptors of the directories on its path, which it keeps (and
// reopens when it had to close them). Each header says the rest of what
// differs.
//
// Every function is safe from any thread; failures are results.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/c_handle.hpp"
#include "common/regular_file.hpp"

namespace tarvex::scanner {

// Most listings the file walk runs at once, each holding one descriptor.
inline constexpr std::size_t kMaxListingsInFlight = 10;
// Most descriptors the rule walk keeps for the directories on its path; one
// more is open while it lists a directory or reads a file.
inline constexpr std::size_t kMaxHeldDirectories = 16;

using DirHandle = CHandle<DIR, closedir>;

// What a listing says an entry is; `unknown` when the file system does not
// say (a caller that needs to know asks stat).
enum class EntryType : unsigned char {
  unknown,
  directory,
  regular,
  link,
  other,
};

// `name` below the directory open as `at` (or AT_FDCWD), opened as a
// directory for listing; empty on failure. With follow_link false a name
// that is now a symbolic link fails. Never blocks: a name swapped for a FIFO
// fails too.
[[nodiscard]] UniqueFd open_directory(int at, const char* name, bool follow_link);

// Calls on_entry(name, type) for every entry of the directory open as
// `directory` other than "." and "..", in the order the system lists them,
// then closes it. The name is valid only during the call. A read error ends
// the listing (the entries seen so far were reported); false when the
// descriptor cannot be listed at all.
bool list_directory(UniqueFd directory,
                    const std::function<void(std::string_view name, EntryType type)>& on_entry);

}  // namespace tarvex::scanner
