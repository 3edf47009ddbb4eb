// Reading a governance file: the whole of a regular file, or nothing.
//
// read_regular_file(path) follows symbolic links and reads only regular files:
// it checks the type with stat() before opening (so a device is never opened)
// and again with fstat() on the descriptor it opened with O_NONBLOCK (so a path
// swapped for a FIFO in between cannot block the read). A FIFO, a socket, a
// device, a directory, a missing or unreadable file, or a path holding a NUL
// byte all give nullopt. The descriptor is closed before the call returns.
// A caller that has just learnt from the directory listing that `path` is a
// regular file (not a link) may skip the first check with kListedRegular; the
// fstat() check still applies. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

enum class FileCheck : bool { kStat, kListedRegular };

[[nodiscard]] std::optional<std::string> read_regular_file(std::string_view path,
                                                           FileCheck check = FileCheck::kStat);

}  // namespace tarvex
