#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "common/fd_write.h"
#include "common/os_error.h"

namespace rerev::fs {
namespace {

constexpr mode_t kNewFileMode = 0644;  // the umask applies

// A name beside the target that is the file's own, so a leftover is plain to see.
std::string siblingName(const FileTarget& target) {
  std::random_device device;
  std::mt19937_64 gen(device());
  return target.siblingName("." + target.baseName() + ".rerev-" + std::to_string(::getpid()) + "-" +
                            std::to_string(gen() % 1000000000ULL));
}

bool cannotCreateIn(int err) { return err == EACCES || err == EPERM; }

// The replacement file, written and named, ready to be renamed over the target.
struct StagedReplacement {
  int err = 0;             // 0 when staged
  const char* op = "write";  // the step that failed
  bool noTempPossible = false;
  std::string name;        // the temporary name, empty until linked
};

// Gives the unnamed file `fd` a name in the target's folder.
bool nameUnnamedFile(int fd, const FileTarget& target, std::string& name) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 10; ++attempt) {
    name = siblingName(target);
    if (::linkat(AT_FDCWD, procPath.c_str(), target.folderFd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) continue;
    if (::linkat(fd, "", target.folderFd(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != EEXIST) break;
  }
  name.clear();
  return false;
}

// `existing`: the file being replaced, whose mode (and, where allowed, owner) the new
// file takes; null when there is none.
StagedReplacement stageReplacement(const FileTarget& target, std::string_view data, const struct stat* existing) {
  StagedReplacement out;
  const bool keepMode = existing != nullptr;
  const mode_t openMode = keepMode ? 0600 : kNewFileMode;
  const int folderFd = target.folderFd();
  // An unnamed file first: until it is linked, nothing of it shows in the folder.
  int fd = ::openat(folderFd, target.folderName().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, openMode);
  bool unnamed = fd >= 0;
  if (!unnamed) {
    if (cannotCreateIn(errno)) {
      out.noTempPossible = true;
      return out;
    }
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      out.name = siblingName(target);
      fd = ::openat(folderFd, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, openMode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      out.err = errno;
      out.op = "open";
      out.noTempPossible = cannotCreateIn(out.err);
      out.name.clear();
      return out;
    }
  }
  auto abandon = [&](int err) {
    ::close(fd);
    if (!out.name.empty()) ::unlinkat(folderFd, out.name.c_str(), 0);
    out.name.clear();
    out.err = err;
    return out;
  };
  if (int err = writeAllToFd(fd, data); err != 0) return abandon(err);
  if (keepMode) {
    // The owner is kept where the writer may give it (another user's file rewritten by
    // an administrator); elsewhere the file is the writer's own already.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      (void)::fchown(fd, existing->st_uid, existing->st_gid);
    }
    if (::fchmod(fd, existing->st_mode & 07777) != 0) return abandon(errno);
  }
  if (unnamed && !nameUnnamedFile(fd, target, out.name)) return abandon(errno != 0 ? errno : EIO);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(folderFd, out.name.c_str(), 0);
    out.name.clear();
    out.err = err;
  }
  return out;
}

// Rewrites the file itself, for a file whose identity must stay. The data overwrites
// the old bytes from the start and the length is cut last, so nothing is truncated
// before the new contents are in.
// The target is no link here: one at the name was refused or resolved before.
Status rewriteInPlace(const std::string& path, const FileTarget& target, std::string_view data) {
  int fd = ::openat(target.folderFd(), target.name().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    kNewFileMode);
  if (fd < 0) return fail(pathError("open", path, errno));
  int err = writeAllToFd(fd, data);
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(pathError("write", path, err));
  return ok();
}

}  // namespace

Status replaceFileKeepingMode(const FileTarget& given, std::string_view data, FinalLink finalLink) {
  const std::string& path = given.path();
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  FileTarget target = given;
  struct stat st {};
  bool exists = ::fstatat(target.folderFd(), target.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool special = exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  if (special && finalLink == FinalLink::kReplaceLink) {
    // A new file, renamed over the link's (or FIFO's, or device's) name: nothing is
    // written through it, and nothing of its mode or target is taken.
    exists = false;
  } else if (exists && S_ISLNK(st.st_mode)) {
    if (finalLink == FinalLink::kRefuse) return fail(pathError("open", path, ELOOP));
    // The link's own file is what the caller asked for; it is found from the folder the
    // link lies in.
    const std::string at = target.heldFolder()
                               ? "/proc/self/fd/" + std::to_string(target.folderFd()) + "/" + target.name()
                               : target.name();
    char resolved[PATH_MAX];
    if (::realpath(at.c_str(), resolved) == nullptr) return fail(pathError("open", path, errno));
    target = FileTarget::byPath(resolved);
    exists = ::lstat(resolved, &st) == 0;
  }
  if (exists && S_ISDIR(st.st_mode)) return fail(pathError("open", path, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return fail(pathError("open", path, EINVAL));
  if (exists && st.st_nlink > 1) return rewriteInPlace(path, target, data);

  StagedReplacement staged = stageReplacement(target, data, exists ? &st : nullptr);
  if (staged.noTempPossible) return rewriteInPlace(path, target, data);
  if (staged.err != 0) return fail(pathError(staged.op, path, staged.err));
  if (::renameat(target.folderFd(), staged.name.c_str(), target.folderFd(), target.name().c_str()) != 0) {
    int err = errno;
    ::unlinkat(target.folderFd(), staged.name.c_str(), 0);
    return fail(pathError("rename", path, err));
  }
  return ok();
}

}  // namespace rerev::fs
