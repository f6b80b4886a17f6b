#pragma once
// Writes to files named by a workspace root and a repository-relative path. A cloned
// repository may hold symbolic links anywhere, so such a write is only made where the
// file's folder, links resolved, lies inside the root, links resolved, and never through
// a link at the file itself. The root may be a link: it is the caller's choice, not the
// repository's.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::fs {

// root joined with `relativePath` when a file there may be written: the relative path
// is not absolute and has no ".." segment (split at "/" and at "\"), its folder exists
// and lies inside the root, and the file is no symbolic link. A folder that does not
// exist passes: nothing can be written into it. A folder outside fails
// with "refusing to write PATH: it leads outside the workspace", a link at the file
// with "open PATH: too many levels of symbolic links".
Result<std::string> workspaceWritePath(const std::string& root, std::string_view relativePath);

// mkdirAll of root/relativeDir that never makes a folder outside the root: a folder on
// the way that is a link is used only when it resolves inside the root. The root itself
// is made when missing.
Status workspaceMkdirAll(const std::string& root, std::string_view relativeDir, mode_t perm);

// The folder of root/relativePath made with workspaceMkdirAll, then workspaceWritePath.
Result<std::string> prepareWorkspaceWrite(const std::string& root, std::string_view relativePath, mode_t dirPerm);

// prepareWorkspaceWrite of a SQLite database file, and workspaceWritePath of the files
// SQLite keeps beside it ("-wal", "-shm", "-journal"), which it opens through links.
Result<std::string> prepareWorkspaceDatabase(const std::string& root, std::string_view relativePath, mode_t dirPerm);

// writeFile for a file that is rewritten in place, except that a link at `path` is
// refused and only a regular file is written to.
Status writeFileNoFollow(const std::string& path, std::string_view data, mode_t perm);

}  // namespace rerev::fs
