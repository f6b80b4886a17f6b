#pragma once
// Writes to files named by a workspace root and a repository-relative path. A cloned
// repository may hold symbolic links anywhere, and a process writing into the workspace
// may swap a folder for a link at any moment, so such a write never goes by the file's
// path. The file's folder is opened from a descriptor of the root, one folder at a time
// without following links (a link on the way is followed only while it stays inside
// the root, and then from descriptors too), and is held open: the file is made, written,
// renamed or removed relative to that descriptor. A link at the file itself is never
// written through. The root may be a link: it is the caller's choice, not the
// repository's.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/file_target.h"
#include "common/unique_fd.h"

namespace rerev::fs {

// A folder below a workspace root, held open.
class WorkspaceFolder {
 public:
  WorkspaceFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  // The root joined with the folder's relative path, as errors name it.
  const std::string& path() const { return path_; }
  // The file `name` (one segment) of this folder, valid while the folder is.
  FileTarget file(std::string_view name) const;
  // "/proc/self/fd/N": the folder itself, for a library that opens files by name only.
  // What is opened below it is found from the descriptor, never by the folder's path.
  std::string descriptorPath() const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// A file to write, in its held folder: the writers of atomic_file.h and file_replace.h
// take it as their target.
class WorkspaceFile : public FileTarget {
 public:
  WorkspaceFile(WorkspaceFolder folder, std::string name);
  WorkspaceFile(WorkspaceFile&& other) noexcept;
  WorkspaceFile& operator=(WorkspaceFile&& other) noexcept;

  const WorkspaceFolder& folder() const { return folder_; }
  // The folder, for a holder that keeps it longer than this record.
  WorkspaceFolder takeFolder() &&;

 private:
  WorkspaceFolder folder_;
};

// The folder root/relativeDir, opened as described at the top without making anything.
// A relative path that is absolute or climbs with ".." (split at "/" and at "\"), or a
// link on the way that leads outside the root, fails with "refusing to write PATH: it
// leads outside the workspace" (PATH: the root and the relative path up to that link).
Result<WorkspaceFolder> openWorkspaceFolder(const std::string& root, std::string_view relativeDir);

// The folder `relativeDir` below the held folder `root` (which stays open), opened as
// openWorkspaceFolder opens one, for a read: ".." steps back up while it stays below
// `root`, "\" is part of a name, and a way out fails with kind kOutsideWorkspace
// ("refusing to read PATH: it leads outside the workspace").
Result<WorkspaceFolder> openWorkspaceFolderToRead(const WorkspaceFolder& root, std::string_view relativeDir);

// openWorkspaceFolder of root/relativeDir, making each missing folder (and the root
// itself) with `perm` on the way.
Result<WorkspaceFolder> makeWorkspaceFolder(const std::string& root, std::string_view relativeDir, mode_t perm);

// makeWorkspaceFolder when only the folders are wanted.
Status workspaceMkdirAll(const std::string& root, std::string_view relativeDir, mode_t perm);

// The file root/relativePath in its folder, opened with openWorkspaceFolder (a folder
// that does not exist fails the open), when it may be written: it is no symbolic link
// ("open PATH: too many levels of symbolic links").
Result<WorkspaceFile> workspaceWriteTarget(const std::string& root, std::string_view relativePath);

// The folder of root/relativePath made with makeWorkspaceFolder, then the file as
// workspaceWriteTarget takes it.
Result<WorkspaceFile> prepareWorkspaceWrite(const std::string& root, std::string_view relativePath, mode_t dirPerm);

// prepareWorkspaceWrite of a SQLite database file, with the files SQLite keeps beside it
// ("-wal", "-shm", "-journal") checked the same way.
Result<WorkspaceFile> prepareWorkspaceDatabase(const std::string& root, std::string_view relativePath, mode_t dirPerm);

// Removes the file root/relativePath relative to its folder opened with
// openWorkspaceFolder, where "refusing to write" reads "refusing to remove". A link at
// the name is removed itself, never what it leads to; a folder is not removed
// ("remove PATH: is a directory"). False when nothing is there (nor its folder).
Result<bool> removeWorkspaceFile(const std::string& root, std::string_view relativePath);

// fs::removeStaleTempFiles of the file root/relativePath, its folder opened with
// openWorkspaceFolder: the leftovers of killed writers are listed and removed in the
// folder the writers write to, never in one a link leads to. Nothing is done when the
// folder cannot be opened (missing, or reached through a link out of the root).
void removeStaleWorkspaceTempFiles(const std::string& root, std::string_view relativePath);

}  // namespace rerev::fs
