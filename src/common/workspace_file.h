#pragma once
// Reading files that a workspace holds. A cloned repository may hold symbolic links and
// special files that nobody vetted: a link to /dev/zero reads without end, one to
// /proc/self/fd/0 reads the daemon's own requests, a FIFO blocks the open for good, and a
// link may lead to a file elsewhere on the machine. So every read of a path that comes
// from the workspace opens regular files only, follows a link only while it stays inside
// the workspace, and, for the repository's own state and configuration files, stops at a
// size no real file reaches.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::fs {

// No size limit: sources, the user's own files, git's merge inputs, the task store.
inline constexpr int64_t kNoReadLimit = -1;
// The limit for state and configuration files that the repository controls (the path
// policy, workflows, migrations, reports, the files whose hash is synchronised). State
// files of many MiB are normal; a file past this is not one of them.
inline constexpr int64_t kWorkspaceStateReadLimit = int64_t{64} << 20;

// Whether `file`, with every symbolic link of its existing leading part resolved (the
// part that does not exist yet taken as written), lies at or below `root`, resolved the
// same way. The root itself may be a link; a relative path is taken from the working
// directory.
bool resolvesInside(std::string_view root, std::string_view file);

// The contents of the regular file at `path`, links followed. The type is checked before
// the open (opening a device may already do something) and again on the open
// descriptor, which never blocks and never becomes a controlling terminal. A folder,
// FIFO, device or socket is refused with kind kNotRegularFile; a missing file has kind
// kNotExist; a file larger than `maxBytes` (unless kNoReadLimit) is refused unread.
Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes = kNoReadLimit);

// readRegularFile of a file that is no symbolic link itself (the folders on the way are
// followed): a link at `path`, found before the open or put there since (the open does
// not follow one), is refused with kind kNotRegularFile ("open PATH: is a symbolic link,
// not a regular file"). For files another program hands over that a third could swap
// for a link to a file of its choosing (git's merge inputs).
Result<std::string> readRegularFileNotLink(const std::string& path, int64_t maxBytes = kNoReadLimit);

// readRegularFile of a path inside the workspace at `root`: a link that leads out of it
// is refused with kind kOutsideWorkspace, and what is opened is the resolved file.
Result<std::string> readWorkspaceFile(std::string_view root, const std::string& path,
                                      int64_t maxBytes = kNoReadLimit);

}  // namespace rerev::fs
