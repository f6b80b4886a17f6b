#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

// Opens a fresh temporary file beside `path`; O_EXCL makes each name single-use.
int openTemp(const std::string& path, mode_t perm, std::string& tempPath) {
  std::random_device device;
  std::mt19937_64 gen(device());
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = dirOf(path) + "/." + baseOf(path) + ".tmp-" + std::to_string(gen() % 1000000000ULL);
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes all of `data`; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t perm, Durability durability) {
  std::string tempPath;
  int fd = openTemp(path, perm, tempPath);
  if (fd < 0) return fail(pathError("open", tempPath, errno));
  auto abandon = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return fail(pathError(std::string(op), op == "rename" ? path : tempPath, err));
  };
  if (int err = writeAll(fd, data); err != 0) return abandon("write", err);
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
  std::string tempPath;
  int fd = openTemp(path, perm, tempPath);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) -> Error {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return pathError(op, path, err);
  };
  if (int err = writeAll(fd, data); err != 0) return fail(abandon("write", err));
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
