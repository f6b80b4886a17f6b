#include "common/workspace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/file_ops.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/propagate.h"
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
bool pathIsAtOrBelow(std::string_view root, std::string_view p) {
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

// How far a read goes in a file that grows while it is read.
enum class Growth : uint8_t {
  kReadOn,          // to its end, within the limit
  kStopAtOpenSize,  // to the size it had when opened: what is appended since is not read
};

// What a read of `fd`, a descriptor opened for it, finds: a regular file within the
// limit, or its refusal. What was opened may not be what a look before the open saw.
Result<std::string> readOpened(UniqueFd fd, const std::string& name, int64_t maxBytes,
                               Growth growth = Growth::kReadOn) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", name, errno));
  if (auto refused = refusedType(name, st)) return fail(std::move(*refused));
  if (maxBytes >= 0 && st.st_size > maxBytes) return fail(tooLarge(name, maxBytes));
  if (growth == Growth::kStopAtOpenSize) {
    const size_t openSize = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
    auto data = readOpenFile(fd.get(), name, openSize);
    if (data && data->size() > openSize) data->resize(openSize);
    return data;
  }
  const size_t limit = maxBytes >= 0 ? static_cast<size_t>(maxBytes) : SIZE_MAX;
  auto data = readOpenFile(fd.get(), name, limit);
  if (data && data->size() > limit) return fail(tooLarge(name, maxBytes));
  return data;
}

// Reads the regular file at `target`, naming it `name` in errors.
Result<std::string> readRegular(const std::string& target, const std::string& name, int64_t maxBytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(pathError("open", name, errno));
  if (auto refused = refusedType(name, st)) return fail(std::move(*refused));
  UniqueFd fd(::open(target.c_str(), kWorkspaceOpenFlags));
  if (!fd.open()) return fail(pathError("open", name, errno));
  return readOpened(std::move(fd), name, maxBytes);
}

// As many links on one way as the kernel follows.
constexpr int kMaxReadLinks = 40;

// The refusal of a read that leads out of the workspace; a link to a device or a FIFO
// says that first, since that is what is wrong with it (only looked at, never opened).
Error leadsOutside(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    if (auto refused = refusedType(name, st)) return std::move(*refused);
  }
  return Error("open " + name + ": link leads outside the workspace", ErrorKind::kOutsideWorkspace);
}

// The segments of a relative path split at "/", "." and empty ones dropped.
std::vector<std::string_view> slashSegments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    start = i + 1;
    if (!seg.empty() && seg != ".") out.push_back(seg);
  }
  return out;
}

std::string joinSegments(const std::vector<std::string_view>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// The path a held folder's descriptor leads to, its links resolved.
std::optional<std::string> heldRealPath(const WorkspaceFolder& folder) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(folder.descriptorPath().c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<std::string> readWorkspaceFileIn(const WorkspaceFolder& root, std::string_view relativePath,
                                        const std::string& path, int64_t maxBytes) {
  REREV_ASSIGN_OR_RETURN(auto found, openWorkspaceFileIn(root, relativePath, path));
  return readOpened(std::move(found.fd), path, maxBytes);
}

Result<HeldWorkspaceFile> openWorkspaceFileIn(const WorkspaceFolder& root, std::string_view relativePath,
                                              const std::string& path) {
  if (holdsNul(relativePath) || holdsNul(path)) return fail(pathError("open", path, EINVAL));
  if (path::isAbs(relativePath)) return fail(leadsOutside(path));
  std::string relative(relativePath);
  std::optional<std::string> realRoot;
  for (int links = 0;;) {
    const auto segments = slashSegments(relative);
    if (segments.empty() || segments.back() == "..") {
      // A folder (the root itself, or above one): refused as a folder, once it is known
      // not to lead out.
      REREV_ASSIGN_OR_RETURN(auto folder, openWorkspaceFolderToRead(root, relative));
      return fail(Error(pathError("read", path, EISDIR).text(), ErrorKind::kNotRegularFile));
    }
    const std::string name(segments.back());
    auto folder = openWorkspaceFolderToRead(root, joinSegments(segments, segments.size() - 1));
    if (!folder) {
      if (folder.error().is(ErrorKind::kOutsideWorkspace)) return fail(leadsOutside(path));
      if (folder.error().is(ErrorKind::kNotExist)) return fail(pathError("open", path, ENOENT));
      return std::unexpected(std::move(folder.error()));
    }
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(pathError("open", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      // Only what is a regular file is opened (opening a device may already do
      // something); a link put in its place since is taken as one below.
      if (auto refused = refusedType(path, st)) return fail(std::move(*refused));
      UniqueFd fd(::openat(folder->fd(), name.c_str(), kWorkspaceOpenFlags | O_NOFOLLOW));
      if (fd.open()) {
        // What was opened may not be what the look saw.
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return fail(pathError("stat", path, errno));
        if (auto refused = refusedType(path, opened)) return fail(std::move(*refused));
        return HeldWorkspaceFile{WorkspaceFile(std::move(*folder), name), std::move(fd)};
      }
      if (errno != ELOOP) return fail(pathError("open", path, errno));
    }
    if (++links > kMaxReadLinks) return fail(pathError("open", path, ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(folder->fd(), name.c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINVAL) continue;  // no link any more: look again
      return fail(pathError("open", path, errno));
    }
    if (static_cast<size_t>(n) >= sizeof buf) return fail(pathError("open", path, ENAMETOOLONG));
    std::string target(buf, static_cast<size_t>(n));
    if (path::isAbs(target)) {
      // An absolute target is followed from the root when it lies below the root's
      // real path.
      if (!realRoot) realRoot = heldRealPath(root);
      target = path::clean(target);
      if (!realRoot || !pathIsAtOrBelow(*realRoot, target)) return fail(leadsOutside(path));
      relative = target.substr(std::min(target.size(), realRoot->size()));
      while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    } else {
      // A relative target is taken from the link's folder; ".." steps back up from
      // the folder the way reached.
      relative = joinSegments(segments, segments.size() - 1);
      if (!relative.empty()) relative += '/';
      relative += target;
    }
  }
}

Result<std::optional<WorkspaceFolder>> openChildFolder(const WorkspaceFolder& parent, std::string_view name,
                                                       const std::string& path) {
  if (holdsNul(name) || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(pathError("open", path, EINVAL));
  }
  const std::string entry(name);
  UniqueFd fd(::openat(parent.fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.open()) return std::optional<WorkspaceFolder>(WorkspaceFolder(std::move(fd), path));
  if (errno == ELOOP || errno == ENOTDIR) return std::optional<WorkspaceFolder>();
  return fail(pathError("open", path, errno));
}

bool resolvesInside(std::string_view root, std::string_view file) {
  if (holdsNul(root) || holdsNul(file)) return false;
  auto realRoot = resolvedPath(root);
  auto realFile = resolvedPath(file);
  return realRoot && realFile && pathIsAtOrBelow(*realRoot, *realFile);
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  return readRegular(path, path, maxBytes);
}

Result<std::string> readRegularFileNotLink(const std::string& path, int64_t maxBytes) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  // A symbolic link where a file that is no link was to be read.
  auto isLink = [&] {
    return fail(Error("open " + path + ": is a symbolic link, not a regular file", ErrorKind::kNotRegularFile));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("open", path, errno));
  if (S_ISLNK(st.st_mode)) return isLink();
  if (auto refused = refusedType(path, st)) return fail(std::move(*refused));
  // The open follows no link either: one put in the file's place since the look.
  UniqueFd fd(::open(path.c_str(), kWorkspaceOpenFlags | O_NOFOLLOW));
  if (!fd.open()) {
    if (errno == ELOOP) return isLink();
    return fail(pathError("open", path, errno));
  }
  return readOpened(std::move(fd), path, maxBytes, Growth::kStopAtOpenSize);
}

Result<std::string> readWorkspaceFile(std::string_view root, const std::string& path, int64_t maxBytes) {
  if (holdsNul(root) || holdsNul(path)) return fail(pathError("open", path, EINVAL));
  const std::string rootName = root.empty() ? std::string(".") : std::string(root);
  // The path as written names its place below the root; one that names it by another
  // way (through a link to the workspace) is taken by where it resolves to. Either way
  // only the name below the root is used: the read itself goes from the root's folder.
  std::string relative;
  auto lexicalRoot = path::abs(rootName);
  auto lexicalFile = path::abs(path);
  if (lexicalRoot && lexicalFile && pathIsAtOrBelow(*lexicalRoot, *lexicalFile)) {
    relative = lexicalFile->substr(lexicalRoot->size());
  } else {
    auto realRoot = resolvedPath(rootName);
    auto realFile = resolvedPath(path);
    if (!realRoot || !realFile || !pathIsAtOrBelow(*realRoot, *realFile)) return fail(leadsOutside(path));
    relative = realFile->substr(realRoot->size());
  }
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  auto folder = openWorkspaceFolder(rootName, "");
  if (!folder) {
    if (folder.error().is(ErrorKind::kNotExist)) return fail(pathError("open", path, ENOENT));
    return std::unexpected(std::move(folder.error()));
  }
  return readWorkspaceFileIn(*folder, relative, path, maxBytes);
}

}  // namespace rerev::fs
