#include "common/workspace_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/file_ops.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace rerev::fs {
namespace {

constexpr int kWorkspaceOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The absolute, cleaned path with every link of its existing leading part resolved;
// nullopt when that part cannot be resolved (a folder on the way that cannot be
// searched, a loop of links), since then nothing says where it leads.
std::optional<std::string> resolvedPath(std::string_view p) {
  auto absolute = path::abs(p.empty() ? std::string_view(".") : p);
  if (!absolute) return std::nullopt;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(*absolute, ec);
  if (ec) return std::nullopt;
  return path::clean(real.string());
}

// Both absolute and cleaned.
bool isAtOrBelow(std::string_view root, std::string_view p) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && hasPrefix(p, root) && p[root.size()] == '/');
}

// The refusal of what a stat of `name` found, or nullopt for a regular file.
std::optional<Error> refusedType(const std::string& name, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  // A folder is refused in the words a read of it would fail with.
  if (S_ISDIR(st.st_mode)) return Error(pathError("read", name, EISDIR).text(), ErrorKind::kNotRegularFile);
  return Error("open " + name + ": not a regular file", ErrorKind::kNotRegularFile);
}

Error tooLarge(const std::string& name, int64_t maxBytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  std::string limit = maxBytes % kMiB == 0 && maxBytes > 0 ? std::to_string(maxBytes / kMiB) + " MiB"
                                                            : std::to_string(maxBytes) + " bytes";
  return Error("read " + name + ": file is larger than the read limit of " + limit);
}

// Opens `realFile`, a path below `realRoot` with no link in it, from a descriptor of the
// root without following any link, so that a folder on the way swapped for a link since
// the path was resolved fails the open (ELOOP) instead of leading elsewhere. -1 with
// errno ENOSYS where the kernel lacks the call.
int openBelow(const std::string& realRoot, const std::string& realFile, int flags) {
  UniqueFd root(::open(realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.open()) return -1;
  std::string relative = realFile.size() > realRoot.size() ? realFile.substr(realRoot.size()) : std::string(".");
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how));
  // A link in the way reads as one at the file, which the caller refuses so.
  if (fd < 0 && errno == EXDEV) errno = ELOOP;
  return fd;
}

// Reads the regular file at `target`, naming it `name` in errors. With `realRoot`, the
// target is opened below it (openBelow).
// A symbolic link where a file that is no link was to be read.
Error isLink(const std::string& name) {
  return Error("open " + name + ": is a symbolic link, not a regular file", ErrorKind::kNotRegularFile);
}

// readRegular once the type of what `target` names was looked at. A link that the open
// meets at the file (O_NOFOLLOW) is one that leads outside the workspace, or, with
// `linkIsRefused`, a link where none may be.
Result<std::string> readRegularAfterStat(const std::string& target, const std::string& name, int64_t maxBytes,
                                         int extraFlags, const std::string* realRoot, bool linkIsRefused = false) {
  struct stat st {};
  int fd = -1;
  if (realRoot != nullptr) {
    fd = openBelow(*realRoot, target, kWorkspaceOpenFlags | extraFlags);
    if (fd < 0 && errno == ENOSYS) fd = ::open(target.c_str(), kWorkspaceOpenFlags | extraFlags);
  } else {
    fd = ::open(target.c_str(), kWorkspaceOpenFlags | extraFlags);
  }
  if (fd < 0) {
    int err = errno;
    // A link put in the file's place since the stat.
    if (err == ELOOP && (extraFlags & O_NOFOLLOW) != 0) {
      if (linkIsRefused) return fail(isLink(name));
      return fail(Error("open " + name + ": link leads outside the workspace", ErrorKind::kOutsideWorkspace));
    }
    return fail(pathError("open", name, err));
  }
  UniqueFd descriptor(fd);
  // What was opened may not be what was looked at.
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", name, errno));
  if (auto refused = refusedType(name, st)) return fail(std::move(*refused));
  if (maxBytes >= 0 && st.st_size > maxBytes) return fail(tooLarge(name, maxBytes));

  const size_t limit = maxBytes >= 0 ? static_cast<size_t>(maxBytes) : SIZE_MAX;
  auto data = readOpenFile(fd, name, limit);
  if (data && data->size() > limit) return fail(tooLarge(name, maxBytes));
  return data;
}

Result<std::string> readRegular(const std::string& target, const std::string& name, int64_t maxBytes, int extraFlags,
                                const std::string* realRoot = nullptr) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(pathError("open", name, errno));
  if (auto refused = refusedType(name, st)) return fail(std::move(*refused));
  return readRegularAfterStat(target, name, maxBytes, extraFlags, realRoot);
}

}  // namespace

bool resolvesInside(std::string_view root, std::string_view file) {
  if (holdsNul(root) || holdsNul(file)) return false;
  auto realRoot = resolvedPath(root);
  auto realFile = resolvedPath(file);
  return realRoot && realFile && isAtOrBelow(*realRoot, *realFile);
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  return readRegular(path, path, maxBytes, 0);
}

Result<std::string> readRegularFileNotLink(const std::string& path, int64_t maxBytes) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("open", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(isLink(path));
  if (auto refused = refusedType(path, st)) return fail(std::move(*refused));
  return readRegularAfterStat(path, path, maxBytes, O_NOFOLLOW, nullptr, true);
}

Result<std::string> readWorkspaceFile(std::string_view root, const std::string& path, int64_t maxBytes) {
  if (holdsNul(root) || holdsNul(path)) return fail(pathError("open", path, EINVAL));
  auto outside = [&] {
    return fail(Error("open " + path + ": link leads outside the workspace", ErrorKind::kOutsideWorkspace));
  };
  auto realRoot = resolvedPath(root);
  auto realFile = resolvedPath(path);
  if (!realRoot || !realFile) {
    // The way could not be resolved (a folder that cannot be searched, a loop of links,
    // a link to what has no path such as /proc/self/fd/0 on a pipe): the open meets the
    // same fault and says so, unless the path climbs out or ends in such a link, which
    // is refused by what it leads to.
    auto lexicalRoot = path::abs(root.empty() ? std::string_view(".") : root);
    auto lexicalFile = path::abs(path);
    if (!lexicalRoot || !lexicalFile || !isAtOrBelow(*lexicalRoot, *lexicalFile)) return outside();
    struct stat st {};
    if (::lstat(lexicalFile->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (::stat(lexicalFile->c_str(), &st) == 0) {
        if (auto refused = refusedType(path, st)) return fail(std::move(*refused));
      }
      return outside();
    }
    return readRegular(*lexicalFile, path, maxBytes, O_NOFOLLOW);
  }
  if (!isAtOrBelow(*realRoot, *realFile)) {
    // A link to a device or a FIFO says so first: that is what is wrong with it.
    struct stat st {};
    if (::stat(realFile->c_str(), &st) == 0) {
      if (auto refused = refusedType(path, st)) return fail(std::move(*refused));
    }
    return outside();
  }
  // The resolved file holds no link but a final one that leads nowhere; opening it
  // below the root without following links keeps a link swapped in since, at the file
  // or at a folder on the way, out of the read.
  return readRegular(*realFile, path, maxBytes, O_NOFOLLOW, &*realRoot);
}

}  // namespace rerev::fs
