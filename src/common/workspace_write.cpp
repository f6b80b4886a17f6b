#include "common/workspace_write.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/propagate.h"

namespace rerev::fs {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// As many links on one way as the kernel follows.
constexpr int kMaxLinks = 40;

Error leavesWorkspace(std::string_view verb, std::string_view file) {
  return Error("refusing to " + std::string(verb) + " " + std::string(file) + ": it leads outside the workspace",
               ErrorKind::kOutsideWorkspace);
}

// The segments of a path, split at "/" and (unless `atSlashOnly`) at "\", "." and empty
// ones dropped; ".." kept when `keepParents`, else the whole path refused (nullopt), as
// it is when absolute.
std::optional<std::vector<std::string>> segmentsOf(std::string_view relativePath, bool keepParents = false,
                                                   bool atSlashOnly = false) {
  if (!keepParents && path::isAbs(relativePath)) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= relativePath.size(); ++i) {
    if (i < relativePath.size() && relativePath[i] != '/' && (atSlashOnly || relativePath[i] != '\\')) continue;
    std::string_view seg = relativePath.substr(start, i - start);
    start = i + 1;
    if (seg == ".." && !keepParents) return std::nullopt;
    if (seg.empty() || seg == ".") continue;
    out.emplace_back(seg);
  }
  return out;
}

std::string joined(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// The whole way below `rootFd` in one call, which fails at any link (and where the
// kernel lacks the call): the common case of a way without links.
int openBeneath(int rootFd, const std::string& relative) {
  struct open_how how {};
  how.flags = kFolderFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

// The root's own path with its links resolved, read from its descriptor.
std::optional<std::string> realPathOf(int fd) {
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool targetIsAtOrBelow(const std::string& root, const std::string& p) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// One segment still to take, with the path that errors name for it: the root and the
// relative path up to the segment, or up to the link whose target it comes from.
struct Step {
  std::string segment;
  std::string shown;
};

// The segments of `relativeDir`, a folder below `root`, or its refusal. A read keeps
// ".." (a way that steps back up, never above the root) and, as the file system does,
// takes "\" as part of a name.
Result<std::vector<std::string>> folderSegments(const std::string& root, std::string_view relativeDir,
                                                const char* missingOp, std::string_view verb, bool reading) {
  const std::string shown = path::join({root, relativeDir});
  if (holdsNul(root) || holdsNul(relativeDir)) return fail(pathError(missingOp, shown, EINVAL));
  auto segments = path::isAbs(relativeDir) ? std::nullopt : segmentsOf(relativeDir, reading, reading);
  if (!segments) return fail(leavesWorkspace(verb, shown));
  return std::move(*segments);
}

// The folder of `segments` below `rootFd`, the folder of `root`, each folder opened
// from the one before it without following links. A link on the way is read and its
// target taken from the folder it lies in (or, for an absolute target inside the root,
// from the root), one segment at a time in the same way, so no step is ever resolved by
// a path that a swap could redirect. `makePerm` makes missing folders; errors name the
// folder `shownAll`; `reading` splits a link's target as folderSegments does for a read.
Result<WorkspaceFolder> openFolderIn(UniqueFd rootFd, const std::string& root, const std::vector<std::string>& segments,
                                     std::string shownAll, std::optional<mode_t> makePerm, std::string_view verb,
                                     bool reading) {
  const char* missingOp = makePerm ? "mkdir" : "open";
  if (segments.empty()) return WorkspaceFolder(std::move(rootFd), shownAll);
  if (int fd = openBeneath(rootFd.get(), joined(segments, segments.size())); fd >= 0) {
    return WorkspaceFolder(UniqueFd(fd), shownAll);
  }

  std::vector<UniqueFd> held;  // the root, then each folder taken below it
  held.push_back(std::move(rootFd));
  std::deque<Step> pending;
  for (size_t i = 0; i < segments.size(); ++i) {
    pending.push_back({segments[i], path::join({root, joined(segments, i + 1)})});
  }
  std::optional<std::string> realRoot;
  int links = 0;
  int makes = 0;
  while (!pending.empty()) {
    Step step = std::move(pending.front());
    pending.pop_front();
    if (step.segment == "..") {
      if (held.size() == 1) return fail(leavesWorkspace(verb, step.shown));
      held.pop_back();
      continue;
    }
    const int current = held.back().get();
    const char* name = step.segment.c_str();
    if (int fd = ::openat(current, name, kFolderFlags | O_NOFOLLOW); fd >= 0) {
      held.emplace_back(fd);
      continue;
    }
    const int openErr = errno;
    struct stat st {};
    if (::fstatat(current, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && makePerm && ++makes <= 1000) {
        if (::mkdirat(current, name, *makePerm) != 0 && errno != EEXIST) {
          return fail(pathError("mkdir", step.shown, errno));
        }
        pending.push_front(std::move(step));
        continue;
      }
      return fail(pathError(missingOp, step.shown, err));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(pathError("open", step.shown, ELOOP));
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(current, name, buf, sizeof buf);
      if (n < 0) return fail(pathError("open", step.shown, errno));
      if (static_cast<size_t>(n) >= sizeof buf) return fail(pathError("open", step.shown, ENAMETOOLONG));
      std::string target(buf, static_cast<size_t>(n));
      if (path::isAbs(target)) {
        if (!realRoot) realRoot = realPathOf(held.front().get());
        std::string cleanTarget = path::clean(target);
        if (!realRoot || !targetIsAtOrBelow(*realRoot, cleanTarget)) return fail(leavesWorkspace(verb, step.shown));
        target = cleanTarget.substr(std::min(cleanTarget.size(), realRoot->size()));
        held.resize(1);
      }
      auto parts = segmentsOf(target, true, reading);
      for (auto it = parts->rbegin(); it != parts->rend(); ++it) pending.push_front({std::move(*it), step.shown});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(pathError(missingOp, step.shown, ENOTDIR));
    return fail(pathError("open", step.shown, openErr));
  }
  return WorkspaceFolder(std::move(held.back()), shownAll);
}

// openFolderIn from the root opened by its path (made first when `makePerm` is given).
Result<WorkspaceFolder> openFolder(const std::string& root, std::string_view relativeDir,
                                   std::optional<mode_t> makePerm, std::string_view verb) {
  REREV_ASSIGN_OR_RETURN(auto segments, folderSegments(root, relativeDir, makePerm ? "mkdir" : "open", verb, false));
  if (makePerm) REREV_RETURN_IF_ERROR(mkdirAllByPath(root, *makePerm));
  const std::string rootName = root.empty() ? std::string(".") : root;
  UniqueFd rootFd(::open(rootName.c_str(), kFolderFlags));
  if (!rootFd.open()) return fail(pathError("open", rootName, errno));
  std::string shown = segments.empty() ? path::clean(rootName) : path::join({root, relativeDir});
  return openFolderIn(std::move(rootFd), root, segments, std::move(shown), makePerm, verb, false);
}

// The file `name` of a held folder, unless a link is at its name.
Result<WorkspaceFile> writableFileIn(WorkspaceFolder folder, const std::string& name) {
  WorkspaceFile file(std::move(folder), name);
  struct stat st {};
  if (::fstatat(file.folderFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fail(pathError("open", file.path(), ELOOP));
  }
  return file;
}

// The folder part and the name of a file's relative path.
struct Split {
  std::string folder;
  std::string name;
};
Result<Split> splitFile(const std::string& root, std::string_view relativePath, std::string_view verb) {
  const std::string file = path::join({root, relativePath});
  if (holdsNul(root) || holdsNul(relativePath)) return fail(pathError("open", file, EINVAL));
  auto segments = segmentsOf(relativePath);
  if (!segments || segments->empty()) return fail(leavesWorkspace(verb, file));
  return Split{joined(*segments, segments->size() - 1), segments->back()};
}

}  // namespace

FileTarget WorkspaceFolder::file(std::string_view name) const {
  return FileTarget(fd_.get(), std::string(name), path::join({path_, name}));
}

std::string WorkspaceFolder::descriptorPath() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

WorkspaceFile::WorkspaceFile(WorkspaceFolder folder, std::string name)
    : FileTarget(folder.fd(), name, path::join({folder.path(), name})), folder_(std::move(folder)) {}

WorkspaceFile::WorkspaceFile(WorkspaceFile&& other) noexcept
    : FileTarget(static_cast<const FileTarget&>(other)), folder_(std::move(other.folder_)) {}

WorkspaceFile& WorkspaceFile::operator=(WorkspaceFile&& other) noexcept {
  if (this != &other) {
    FileTarget::operator=(static_cast<const FileTarget&>(other));
    folder_ = std::move(other.folder_);
  }
  return *this;
}

WorkspaceFolder WorkspaceFile::takeFolder() && {
  setFolderFd(-1);
  return std::move(folder_);
}

Result<WorkspaceFolder> openWorkspaceFolder(const std::string& root, std::string_view relativeDir) {
  return openFolder(root, relativeDir, std::nullopt, "write");
}

Result<WorkspaceFolder> openWorkspaceFolderToRead(const WorkspaceFolder& root, std::string_view relativeDir) {
  REREV_ASSIGN_OR_RETURN(auto segments, folderSegments(root.path(), relativeDir, "open", "read", true));
  UniqueFd rootFd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!rootFd.open()) return fail(pathError("open", root.path(), errno));
  return openFolderIn(std::move(rootFd), root.path(), segments, path::join({root.path(), relativeDir}), std::nullopt,
                      "read", true);
}

Result<WorkspaceFolder> makeWorkspaceFolder(const std::string& root, std::string_view relativeDir, mode_t perm) {
  return openFolder(root, relativeDir, perm, "write");
}

Status workspaceMkdirAll(const std::string& root, std::string_view relativeDir, mode_t perm) {
  REREV_ASSIGN_OR_RETURN(auto folder, makeWorkspaceFolder(root, relativeDir, perm));
  return ok();
}

Result<WorkspaceFile> workspaceWriteTarget(const std::string& root, std::string_view relativePath) {
  REREV_ASSIGN_OR_RETURN(auto split, splitFile(root, relativePath, "write"));
  REREV_ASSIGN_OR_RETURN(auto folder, openWorkspaceFolder(root, split.folder));
  return writableFileIn(std::move(folder), split.name);
}

Result<WorkspaceFile> prepareWorkspaceWrite(const std::string& root, std::string_view relativePath, mode_t dirPerm) {
  REREV_ASSIGN_OR_RETURN(auto split, splitFile(root, relativePath, "write"));
  REREV_ASSIGN_OR_RETURN(auto folder, makeWorkspaceFolder(root, split.folder, dirPerm));
  return writableFileIn(std::move(folder), split.name);
}

Result<WorkspaceFile> prepareWorkspaceDatabase(const std::string& root, std::string_view relativePath, mode_t dirPerm) {
  REREV_ASSIGN_OR_RETURN(auto file, prepareWorkspaceWrite(root, relativePath, dirPerm));
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    const std::string name = file.name() + std::string(suffix);
    struct stat st {};
    if (::fstatat(file.folderFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fail(pathError("open", path::join({file.folder().path(), name}), ELOOP));
    }
  }
  return file;
}

Result<bool> removeWorkspaceFile(const std::string& root, std::string_view relativePath) {
  REREV_ASSIGN_OR_RETURN(auto split, splitFile(root, relativePath, "remove"));
  auto folder = openFolder(root, split.folder, std::nullopt, "remove");
  if (!folder) {
    if (folder.error().is(ErrorKind::kNotExist)) return false;
    return std::unexpected(std::move(folder.error()));
  }
  const std::string file = path::join({folder->path(), split.name});
  struct stat st {};
  if (::fstatat(folder->fd(), split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(pathError("remove", file, errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(pathError("remove", file, EISDIR));
  if (::unlinkat(folder->fd(), split.name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return fail(pathError("remove", file, errno));
  }
  return true;
}

void removeStaleWorkspaceTempFiles(const std::string& root, std::string_view relativePath) {
  auto split = splitFile(root, relativePath, "remove");
  if (!split) return;
  auto folder = openFolder(root, split->folder, std::nullopt, "remove");
  if (!folder) return;
  removeStaleTempFiles(folder->file(split->name));
}

}  // namespace rerev::fs
