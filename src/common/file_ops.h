#pragma once
// File-system calls whose errors name the operation and the path
// ("open /a/b: no such file or directory", see os_error.h). A missing path has kind
// kNotExist.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rerev::fs {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  bool isDir() const { return type == FileType::kDirectory; }
  bool isSymlink() const { return type == FileType::kSymlink; }
};

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // of the entry itself (a link is kSymlink)
  bool isDir() const { return type == FileType::kDirectory; }
  bool isSymlink() const { return type == FileType::kSymlink; }
};

// The whole file.
Result<std::string> readFile(const std::string& path);
// What is left to read of the open file `fd`, at most `limit` bytes and one more, so that
// a caller can tell a longer file from one of exactly `limit` bytes; errors name `path`.
Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit = SIZE_MAX);
// The writers below go by name: every folder on the way is looked up at each call, links
// followed. They are for paths that are no workspace's (the program's temporary folders,
// git's own files); a file of the workspace is written through workspace_write.h.
// Writes `data`: created with `perm` when missing, truncated otherwise (mode kept).
Status writeFileByPath(const std::string& path, std::string_view data, mode_t perm);
// Makes the directory and its missing parents: succeeds when the directory already exists.
Status mkdirAllByPath(const std::string& path, mode_t perm);
// Removes a file or an empty directory.
Status removeByPath(const std::string& path);
// Removes a path and everything below it: a missing path is no error.
Status removeAllByPath(const std::string& path);
// stat (follows links) and lstat (does not follow a final link).
Result<FileInfo> stat(const std::string& path);
Result<FileInfo> lstat(const std::string& path);
// The directory's entries without "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> readDir(const std::string& path);
// readDir of the folder open as `folderFd` (which stays open), whatever its path leads
// to now; errors name `path`.
Result<std::vector<DirEntry>> readDirAt(int folderFd, const std::string& path);

// The temporary directory: $TMPDIR, else "/tmp".
std::string tempDir();
// A new directory (mode 0700) in tempDir() whose name is the
// pattern with its last "*" replaced by a random number (appended when there is none).
Result<std::string> makeTempDir(std::string_view pattern);

}  // namespace rerev::fs
