#pragma once
// Reading files that a workspace holds. A cloned repository may hold symbolic links and
// special files that nobody vetted: a link to /dev/zero reads without end, one to
// /proc/self/fd/0 reads the daemon's own requests, a FIFO blocks the open for good, and a
// link may lead to a file elsewhere on the machine. So every read of a path that comes
// from the workspace opens regular files only, follows a link only while it stays inside
// the workspace, and, for the repository's own state and configuration files, stops at a
// size no real file reaches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "common/workspace_write.h"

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
// not a regular file"). It reads the file up to the size it had when opened: bytes
// appended while it is read are not read, so a file another process keeps growing
// costs no more than it held. For files another program hands over that a third could
// swap for a link to a file of its choosing, or keep writing to (git's merge inputs).
Result<std::string> readRegularFileNotLink(const std::string& path, int64_t maxBytes = kNoReadLimit);

// readRegularFile of a path inside the workspace at `root`, read as readWorkspaceFileIn
// reads it below the root's folder (the root may be a link: it is the caller's choice).
// A path that names no place below the root, even once its links are resolved, is
// refused with kind kOutsideWorkspace.
Result<std::string> readWorkspaceFile(std::string_view root, const std::string& path,
                                      int64_t maxBytes = kNoReadLimit);

// The regular file `relativePath` below the held folder `root` (a workspace root opened
// once for many reads), named `path` in errors. Each folder on the way is opened from
// the one before it without following links, and a link, on the way or at the file, is
// followed from descriptors too, only while it stays below `root`: a folder swapped for
// a link while the file is read fails the read or leads to a file below `root`, never
// elsewhere. A link that leads out is refused with kind kOutsideWorkspace (one to what
// is no regular file, such as a device, with kNotRegularFile); the rest is refused as
// readRegularFile refuses it.
Result<std::string> readWorkspaceFileIn(const WorkspaceFolder& root, std::string_view relativePath,
                                        const std::string& path, int64_t maxBytes = kNoReadLimit);

// A regular file below a held root, open: the folder it lies in (held), its name there
// (together the target of a replacement in that folder), and a descriptor to read it.
struct HeldWorkspaceFile {
  WorkspaceFile file;
  UniqueFd fd;
};

// The file readWorkspaceFileIn reads, found the same way and refused alike, held open
// instead of read: for a read and a rewrite of the one file, so that a folder swapped
// for a link in between carries neither elsewhere.
Result<HeldWorkspaceFile> openWorkspaceFileIn(const WorkspaceFolder& root, std::string_view relativePath,
                                              const std::string& path);

// The entry `name` (one segment) of the held folder `parent`, opened without following
// a link, when it is a folder itself; nullopt when it is not (a link there counts as
// no folder, whatever it leads to). The folder is named `path` in errors and by its
// path().
Result<std::optional<WorkspaceFolder>> openChildFolder(const WorkspaceFolder& parent, std::string_view name,
                                                       const std::string& path);

}  // namespace rerev::fs
