#pragma once
// The file a writer makes or replaces: either a plain path, or a name in a folder that
// is held open. A writer given a held folder makes its temporary file, renames and
// removes relative to that folder's descriptor, so a folder on the way that is swapped
// for a link after it was opened cannot carry the write elsewhere.
#include <fcntl.h>

#include <string>
#include <string_view>
#include <utility>

namespace rerev::fs {

class FileTarget {
 public:
  // The file at `path`, its folders found by name at each call. A path is never taken
  // for a target without saying so: a file of the workspace is written in its held
  // folder (workspace_write.h), and only a path that is no workspace's (a temporary
  // folder of the program's, git's own files, the host's storage) is written by name.
  static FileTarget byPath(std::string path) { return FileTarget(std::move(path)); }
  // The file `name` (one path segment) in the folder open as `folderFd`, which must stay
  // open while the target is used; `path` names the file in errors.
  FileTarget(int folderFd, std::string name, std::string path)
      : folderFd_(folderFd), name_(std::move(name)), path_(std::move(path)) {}

  // The descriptor that `name()` is relative to: AT_FDCWD for a plain path.
  int folderFd() const { return folderFd_; }
  const std::string& name() const { return name_; }
  // The file's path as errors name it.
  const std::string& path() const { return path_; }
  bool heldFolder() const { return folderFd_ != AT_FDCWD; }

  // A file beside this one, `siblingName` being one path segment: relative to the same
  // folder descriptor, or in the same folder of the path.
  std::string siblingName(std::string_view siblingName) const { return besideOf(name_, siblingName); }
  std::string siblingPath(std::string_view siblingName) const { return besideOf(path_, siblingName); }
  // The last segment of the file's name.
  std::string baseName() const {
    size_t slash = name_.rfind('/');
    return slash == std::string::npos ? name_ : name_.substr(slash + 1);
  }
  // What names the target's folder relative to `folderFd()`, for opening it.
  std::string folderName() const {
    size_t slash = name_.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name_.substr(0, slash);
  }

 protected:
  void setFolderFd(int fd) { folderFd_ = fd; }

 private:
  explicit FileTarget(std::string path) : name_(path), path_(std::move(path)) {}

  static std::string besideOf(const std::string& file, std::string_view sibling) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return std::string(sibling);
    return file.substr(0, slash + 1) + std::string(sibling);
  }

  int folderFd_ = AT_FDCWD;
  std::string name_;
  std::string path_;
};

}  // namespace rerev::fs
