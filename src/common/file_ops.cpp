/*
 * Wraps POSIX file calls, with std::filesystem doing the recursive removal, and turns failures
 * into errors that carry the operation, the path and the errno. The functions that look up a
 * caller's path first refuse one holding a NUL byte. readFile opens and hands over to
 * readOpenFile; readDir and readDirAt differ in how they open the folder and share listOpenFolder,
 * which owns the descriptor from then on. No state is kept between calls, but errno is: it must be
 * copied before a cleanup call can overwrite it.
 */
#include "common/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/fd_write.h"
#include "common/huge_pages.h"
#include "common/os_error.h"
#include "common/propagate.h"
#include "common/unique_fd.h"

namespace rerev::fs {
namespace {

FileType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOfMode(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  // The mask drops the file type bits and keeps the set-id and sticky bits beside the permissions:
  // 0100644 becomes 0644.
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

// Trailing slashes are skipped first, so "/a/b/" gives "/a" and not "/a/b". A relative name of one
// segment gives "", and "/" gives itself; mkdirAllByPath ends its recursion on both.
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  // c_str() would end at the NUL, and a file with a shorter name would be opened instead.
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  UniqueFd closer(fd);
  return readOpenFile(fd, path);
}

Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit) {
  // Read straight into the text: room for the size the file has now (and one byte more,
  // so that its end shows without growing), then more while it keeps giving bytes, up to
  // one byte past the limit.
  constexpr size_t kChunk = 64 * 1024;
  struct stat st {};
  // The size is only a first guess: a file that reports 0 may still give bytes, and one may grow
  // while it is read, so the loop goes by what read returns.
  size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kChunk;
  std::string data;
  size_t size = 0;
  int failure = 0;
  bool atEnd = false;
  while (!atEnd && failure == 0 && size <= limit) {
    // With limit 10 and a file of 100 bytes, room goes from 101 to 11; the 11th byte makes size
    // pass the limit and ends the loop. SIZE_MAX is kept out because adding one to it would wrap
    // to 0. Since size is at most limit here, room is at least 1.
    if (limit != SIZE_MAX) room = std::min(room, limit + 1 - size);
    data.resize_and_overwrite(size + room, [&](char* p, size_t n) {
      adviseHugePages(p + size, n - size);
      while (size < n) {
        ssize_t got = ::read(fd, p + size, n - size);
        if (got < 0) {
          if (errno == EINTR) continue;
          failure = errno;
          break;
        }
        if (got == 0) {
          atEnd = true;
          break;
        }
        size += static_cast<size_t>(got);
      }
      // The string's length becomes the count of bytes read so far, so room that was not filled
      // never shows, even after a short or failed read.
      return size;
    });
    // Growing by at least the size so far doubles the buffer each round, which keeps the copying
    // in proportion to the file's length.
    room = std::max(size, kChunk);
  }
  if (failure != 0) return fail(pathError("read", path, failure));
  return data;
}

Status writeFileByPath(const std::string& path, std::string_view data, mode_t perm) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return fail(pathError("open", path, errno));
  UniqueFd closer(fd);
  if (int err = writeAllToFd(fd, data); err != 0) return fail(pathError("write", path, err));
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (int err = closer.closeNow(); err != 0) return fail(pathError("close", path, err));
  return ok();
}

Status mkdirAllByPath(const std::string& path, mode_t perm) {
  if (holdsNul(path)) return fail(pathError("mkdir", path, EINVAL));
  struct stat st {};
  // stat follows links, so a link that leads to a directory counts as one that exists.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentOf(path);
  // With only "a" present, "a/b/c" recurses to "a/b" and then to "a", which returns at once; "a/b"
  // and "a/b/c" are then made on the way back. The recursion also stops where there is no parent
  // or the path is its own.
  if (!parent.empty() && parent != path) {
    REREV_RETURN_IF_ERROR(mkdirAllByPath(parent, perm));
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile, or the path ends in "/.".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", path, err));
  }
  return ok();
}

Status removeByPath(const std::string& path) {
  if (holdsNul(path)) return fail(pathError("remove", path, EINVAL));
  // unlink refuses a directory and rmdir refuses anything else, so trying both needs no stat
  // beforehand. If a file cannot be unlinked, rmdir answers ENOTDIR and the error of unlink is the
  // one reported.
  if (::unlink(path.c_str()) == 0) return ok();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return ok();
  int dirErr = errno;
  // rmdir of a non-directory says ENOTDIR; any other rmdir error is the real one.
  if (dirErr != ENOTDIR) err = dirErr;
  return fail(pathError("remove", path, err));
}

Status removeAllByPath(const std::string& path) {
  if (path.empty()) return ok();
  if (holdsNul(path)) return fail(pathError("unlinkat", path, EINVAL));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(pathError("unlinkat", path, ec.value()));
  return ok();
}

Result<FileInfo> stat(const std::string& path) {
  if (holdsNul(path)) return fail(pathError("stat", path, EINVAL));
  struct stat st {};
  // The leading :: is needed: a plain stat call would find this namespace's own function.
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> lstat(const std::string& path) {
  if (holdsNul(path)) return fail(pathError("lstat", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
  return infoOf(st);
}

namespace {

// The entries of the folder open as `fd`, which this takes over.
Result<std::vector<DirEntry>> listOpenFolder(int fd, const std::string& path) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(pathError("readdirent", path, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared in each round because the calls in the loop body may set it.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return fail(pathError("readdirent", path, err));
      }
      break;
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    // Copied, since the next readdir may overwrite the record that the view points into.
    entry.name = std::string(name);
    switch (d->d_type) {
      case DT_REG: entry.type = FileType::kRegular; break;
      case DT_DIR: entry.type = FileType::kDirectory; break;
      case DT_LNK: entry.type = FileType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat est {};
        // Some file systems do not give the type with the entry, so it is asked for here, without
        // following a link. If that fails, for instance because the entry is gone by now, it is
        // still listed, as kOther.
        if (::fstatat(::dirfd(dir), d->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) entry.type = typeOfMode(est.st_mode);
        break;
      }
      default: entry.type = FileType::kOther; break;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  if (holdsNul(path)) return fail(pathError("open", path, EINVAL));
  // Only a folder is opened: opening a FIFO would wait for a writer, and opening a
  // device may act on it. Anything else that exists reads as not a folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) {
    int err = errno;
    struct stat existing {};
    // ENOTDIR also comes from a file in the middle of the path. With a regular file "/f", listing
    // "/f" passes this stat and is reported as "readdirent", while "/f/x" fails it and is reported
    // as "open".
    if (err == ENOTDIR && ::stat(path.c_str(), &existing) == 0) return fail(pathError("readdirent", path, ENOTDIR));
    return fail(pathError("open", path, err));
  }
  return listOpenFolder(fd, path);
}

Result<std::vector<DirEntry>> readDirAt(int folderFd, const std::string& path) {
  // A descriptor of its own, so that the listing's position is not the holder's.
  int fd = ::openat(folderFd, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return fail(pathError("open", path, errno));
  return listOpenFolder(fd, path);
}

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

Result<std::string> makeTempDir(std::string_view pattern) {
  std::string prefix(pattern);
  std::string suffix;
  // Only the last star is replaced: "x*y*z" gives the prefix "x*y" and the suffix "z".
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::string dir = tempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::random_device device;
  std::mt19937 gen(device());
  std::uniform_int_distribution<uint32_t> dist;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = dir + prefix + std::to_string(dist(gen)) + suffix;
    // mkdir checks and creates in one step, so of two processes that draw the same name just one
    // gets it. The other sees EEXIST and draws again; any other error would come back on each
    // attempt and ends the loop.
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return fail(pathError("mkdirtemp", dir + prefix + "*" + suffix, errno));
  }
  return fail(pathError("mkdirtemp", dir + prefix + "*" + suffix, EEXIST));
}

}  // namespace rerev::fs
