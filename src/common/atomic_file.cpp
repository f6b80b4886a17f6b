#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "common/fd_write.h"
#include "common/os_error.h"

namespace rerev::fs {
namespace {

std::string tempPrefix(const FileTarget& target) { return "." + target.baseName() + ".tmp-"; }

// Opens a fresh temporary file beside the target; O_EXCL makes each name single-use. The
// name carries the writer's process id, so that a later load can tell the leftovers of
// a killed writer from a save still running in another process. `tempName` is the name
// relative to the target's folder descriptor, `tempPath` the one errors show.
int openTemp(const FileTarget& target, mode_t perm, std::string& tempName, std::string& tempPath) {
  std::random_device device;
  std::mt19937_64 gen(device());
  const std::string stem = tempPrefix(target) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + std::to_string(gen() % 1000000000ULL);
    tempName = target.siblingName(name);
    tempPath = target.siblingPath(name);
    int fd = ::openat(target.folderFd(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The process id a temporary file's name was made for, or 0 for a name without one.
pid_t writerOf(std::string_view suffix) {
  size_t dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : suffix.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void removeStaleTempFiles(const FileTarget& target, std::chrono::seconds maxAge) {
  const std::string prefix = tempPrefix(target);
  // One descriptor of the folder for the listing and every removal, so what is removed
  // is what was listed.
  int folderFd = ::openat(target.folderFd(), target.folderName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  DIR* listing = ::fdopendir(folderFd);
  if (listing == nullptr) {
    ::close(folderFd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> stale;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    pid_t pid = writerOf(name.substr(prefix.size()));
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if ((pid > 0 && processGone(pid)) || now - modified > maxAge) stale.emplace_back(name);
  }
  for (const auto& file : stale) ::unlinkat(folderFd, file.c_str(), 0);
  ::closedir(listing);
}

Status writeFileAtomic(const FileTarget& target, std::string_view data, mode_t perm, Durability durability) {
  return writeFileAtomicInPieces(
      target, perm, [&](const PieceSink& sink) { return sink(data); }, durability);
}

Status writeFileAtomicInPieces(const FileTarget& target, mode_t perm,
                               const std::function<Status(const PieceSink&)>& produce, Durability durability) {
  if (holdsNul(target.path())) return fail(pathError("open", target.path(), EINVAL));
  const int folderFd = target.folderFd();
  std::string tempName, tempPath;
  int fd = openTemp(target, perm, tempName, tempPath);
  if (fd < 0) return fail(pathError("open", tempPath, errno));
  // Until the rename the target is untouched: a failure only removes the temporary file.
  auto discard = [&] {
    ::close(fd);
    ::unlinkat(folderFd, tempName.c_str(), 0);
  };
  auto abandon = [&](std::string_view op, int err) -> Status {
    discard();
    return fail(pathError(std::string(op), tempPath, err));
  };
  // A failed write stops the producer; its errno is kept for the error the write gives.
  int writeErr = 0;
  const PieceSink sink = [&](std::string_view piece) -> Status {
    if (writeErr == 0) writeErr = writeAllToFd(fd, piece);
    if (writeErr != 0) return fail(pathError("write", tempPath, writeErr));
    return ok();
  };
  Status produced = produce(sink);
  if (writeErr != 0) return abandon("write", writeErr);
  if (!produced) {
    discard();
    return produced;
  }
  if (::fchmod(fd, perm) != 0) return abandon("chmod", errno);
  if (durability == Durability::kSynced && ::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(folderFd, tempName.c_str(), 0);
    return fail(pathError("close", tempPath, err));
  }
  // The rename replaces whatever is at the name, a link included, and never follows it.
  if (::renameat(folderFd, tempName.c_str(), folderFd, target.name().c_str()) != 0) {
    int err = errno;
    ::unlinkat(folderFd, tempName.c_str(), 0);
    return fail(pathError("rename", target.path(), err));
  }
  return ok();
}

Result<StagedFile> StagedFile::stage(const FileTarget& target, std::string_view data, mode_t perm) {
  const std::string& path = target.path();
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  UniqueFd folder;
  if (target.heldFolder()) {
    folder.reset(::fcntl(target.folderFd(), F_DUPFD_CLOEXEC, 0));
    if (!folder.open()) return fail(pathError("open", path, errno));
  }
  std::string tempName, tempPath;
  int fd = openTemp(target, perm, tempName, tempPath);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) -> Error {
    ::close(fd);
    ::unlinkat(target.folderFd(), tempName.c_str(), 0);
    return pathError(op, path, err);
  };
  if (int err = writeAllToFd(fd, data); err != 0) return fail(abandon("write", err));
  if (::fchmod(fd, perm) != 0) return fail(abandon("open", errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(target.folderFd(), tempName.c_str(), 0);
    return fail(pathError("close", path, err));
  }
  return StagedFile(std::move(folder), target, std::move(tempName));
}

StagedFile::StagedFile(UniqueFd folder, const FileTarget& target, std::string tempName)
    : folder_(std::move(folder)), name_(target.name()), path_(target.path()), tempName_(std::move(tempName)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      tempName_(std::exchange(other.tempName_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    tempName_ = std::exchange(other.tempName_, std::string());
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (tempName_.empty()) return;
  ::unlinkat(folderFd(), tempName_.c_str(), 0);
  tempName_.clear();
}

Status StagedFile::commit() {
  if (tempName_.empty()) return fail(pathError("open", path_, EINVAL));
  if (::renameat(folderFd(), tempName_.c_str(), folderFd(), name_.c_str()) != 0) {
    int err = errno;
    discard();
    // The rename meets what opening the target for writing would meet (a folder in its
    // place, a read-only file system).
    return fail(pathError("open", path_, err));
  }
  tempName_.clear();
  return ok();
}

}  // namespace rerev::fs
