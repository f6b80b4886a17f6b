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

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string tempPrefix(const std::string& path) { return "." + baseOf(path) + ".tmp-"; }

// Opens a fresh temporary file beside `path`; O_EXCL makes each name single-use. The
// name carries the writer's process id, so that a later load can tell the leftovers of
// a killed writer from a save still running in another process.
int openTemp(const std::string& path, mode_t perm, std::string& tempPath) {
  std::random_device device;
  std::mt19937_64 gen(device());
  const std::string stem = dirOf(path) + "/" + tempPrefix(path) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = stem + std::to_string(gen() % 1000000000ULL);
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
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

void removeStaleTempFiles(const std::string& path, std::chrono::seconds maxAge) {
  const std::string dir = dirOf(path);
  const std::string prefix = tempPrefix(path);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> stale;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string file = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    pid_t pid = writerOf(name.substr(prefix.size()));
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if ((pid > 0 && processGone(pid)) || now - modified > maxAge) stale.push_back(std::move(file));
  }
  ::closedir(listing);
  for (const auto& file : stale) ::unlink(file.c_str());
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t perm, Durability durability) {
  return writeFileAtomicInPieces(
      path, perm, [&](const PieceSink& sink) { return sink(data); }, durability);
}

Status writeFileAtomicInPieces(const std::string& path, mode_t perm,
                               const std::function<Status(const PieceSink&)>& produce, Durability durability) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  std::string tempPath;
  int fd = openTemp(path, perm, tempPath);
  if (fd < 0) return fail(pathError("open", tempPath, errno));
  // Until the rename the target is untouched: a failure only removes the temporary file.
  auto discard = [&] {
    ::close(fd);
    ::unlink(tempPath.c_str());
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
    ::unlink(tempPath.c_str());
    return fail(pathError("close", tempPath, err));
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return fail(pathError("rename", path, err));
  }
  return ok();
}

Result<StagedFile> StagedFile::stage(const std::string& path, std::string_view data, mode_t perm) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  std::string tempPath;
  int fd = openTemp(path, perm, tempPath);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) -> Error {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return pathError(op, path, err);
  };
  if (int err = writeAllToFd(fd, data); err != 0) return fail(abandon("write", err));
  if (::fchmod(fd, perm) != 0) return fail(abandon("open", errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return fail(pathError("close", path, err));
  }
  return StagedFile(path, std::move(tempPath));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), tempPath_(std::exchange(other.tempPath_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    tempPath_ = std::exchange(other.tempPath_, std::string());
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (tempPath_.empty()) return;
  ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

Status StagedFile::commit() {
  if (tempPath_.empty()) return fail(pathError("open", path_, EINVAL));
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    discard();
    // The rename meets what opening the target for writing would meet (a folder in its
    // place, a read-only file system).
    return fail(pathError("open", path_, err));
  }
  tempPath_.clear();
  return ok();
}

}  // namespace rerev::fs
