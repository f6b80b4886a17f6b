#include "common/workspace_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/fd_write.h"
#include "common/file_ops.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/propagate.h"

namespace rerev::fs {
namespace {

Error leavesWorkspace(std::string_view file) {
  return Error("refusing to write " + std::string(file) + ": it leads outside the workspace");
}

std::optional<std::string> resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool inside(const std::string& realRoot, const std::string& realPath) {
  if (realPath == realRoot) return true;
  if (realRoot == "/") return true;
  return realPath.size() > realRoot.size() && realPath.compare(0, realRoot.size(), realRoot) == 0 &&
         realPath[realRoot.size()] == '/';
}

// The segments of a relative path, or nullopt when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> segmentsOf(std::string_view relativePath) {
  if (path::isAbs(relativePath)) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= relativePath.size(); ++i) {
    if (i < relativePath.size() && relativePath[i] != '/' && relativePath[i] != '\\') continue;
    std::string_view seg = relativePath.substr(start, i - start);
    start = i + 1;
    if (seg == "..") return std::nullopt;
    if (seg.empty() || seg == ".") continue;
    out.emplace_back(seg);
  }
  return out;
}

}  // namespace

Result<std::string> workspaceWritePath(const std::string& root, std::string_view relativePath) {
  const std::string file = path::join({root, relativePath});
  if (holdsNul(file)) return fail(pathError("open", file, EINVAL));
  auto segments = segmentsOf(relativePath);
  if (!segments || segments->empty()) return fail(leavesWorkspace(file));
  auto realRoot = resolved(root);
  if (!realRoot) return fail(pathError("stat", root, errno));
  auto realFolder = resolved(path::dir(file));
  if (!realFolder) {
    // No folder to write into (nor a link that leads to one): the write itself fails
    // and says so.
    if (errno == ENOENT) return file;
    return fail(pathError("stat", path::dir(file), errno));
  }
  if (!inside(*realRoot, *realFolder)) return fail(leavesWorkspace(file));
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(pathError("open", file, ELOOP));
  return file;
}

Status workspaceMkdirAll(const std::string& root, std::string_view relativeDir, mode_t perm) {
  if (holdsNul(root) || holdsNul(relativeDir)) return fail(pathError("mkdir", path::join({root, relativeDir}), EINVAL));
  auto segments = segmentsOf(relativeDir);
  if (!segments) return fail(leavesWorkspace(path::join({root, relativeDir})));
  REREV_RETURN_IF_ERROR(mkdirAll(root, perm));
  auto realRoot = resolved(root);
  if (!realRoot) return fail(pathError("stat", root, errno));
  std::string current = root;
  for (const auto& segment : *segments) {
    current = path::join({current, segment});
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(pathError("mkdir", current, errno));
      if (::mkdir(current.c_str(), perm) != 0 && errno != EEXIST) return fail(pathError("mkdir", current, errno));
      if (::lstat(current.c_str(), &st) != 0) return fail(pathError("mkdir", current, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode)) return fail(pathError("mkdir", current, ENOTDIR));
    // A link on the way is a folder only while it stays inside the root.
    auto target = resolved(current);
    if (!target || !inside(*realRoot, *target)) return fail(leavesWorkspace(current));
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(pathError("mkdir", current, ENOTDIR));
  }
  return ok();
}

Result<std::string> prepareWorkspaceWrite(const std::string& root, std::string_view relativePath, mode_t dirPerm) {
  REREV_RETURN_IF_ERROR(workspaceMkdirAll(root, path::dir(relativePath), dirPerm));
  return workspaceWritePath(root, relativePath);
}

Result<std::string> prepareWorkspaceDatabase(const std::string& root, std::string_view relativePath, mode_t dirPerm) {
  REREV_ASSIGN_OR_RETURN(auto file, prepareWorkspaceWrite(root, relativePath, dirPerm));
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    REREV_RETURN_IF_ERROR(workspaceWritePath(root, std::string(relativePath) + std::string(suffix)));
  }
  return file;
}

Status writeFileNoFollow(const std::string& path, std::string_view data, mode_t perm) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  // O_NONBLOCK: a FIFO in the file's place must not hold the write for good.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return fail(pathError("open", path, err));
  }
  if (int werr = writeAllToFd(fd, data); werr != 0) {
    ::close(fd);
    return fail(pathError("write", path, werr));
  }
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return ok();
}

}  // namespace rerev::fs
