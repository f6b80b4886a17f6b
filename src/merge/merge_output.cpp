/*
 * Replaces the driver's output in one of two ways, told apart by whether a folder descriptor is
 * held: with one, the name is replaced inside that folder, and without one the whole path is
 * looked up again at each write.
 */
#include "merge/merge_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/file_replace.h"
#include "common/file_target.h"
#include "common/os_error.h"
#include "common/path.h"

namespace rerev::merge {

Result<MergeOutput> MergeOutput::oursSide(const std::string& oursPath) {
  // An embedded NUL would end the path early inside open(), and another folder would be opened
  // than the one named.
  if (holdsNul(oursPath)) return fail(pathError("open", oursPath, EINVAL));
  const std::string folder = path::dir(oursPath);
  // The folder is the caller's (git's working directory): it is found by its path once.
  fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open()) return fail(pathError("open", folder, errno));
  return MergeOutput(oursPath, std::move(fd), path::base(oursPath));
}

MergeOutput MergeOutput::userFile(const std::string& path) { return MergeOutput(path, fs::UniqueFd(), ""); }

Status MergeOutput::write(std::string_view content) const {
  if (!folder_.open()) return fs::replaceFileKeepingMode(fs::FileTarget::byPath(path_), content, fs::FinalLink::kReplaceTarget);
  return fs::replaceFileKeepingMode(fs::FileTarget(folder_.get(), name_, path_), content, fs::FinalLink::kReplaceLink);
}

Status MergeOutput::replaceIrregularWith(std::string_view content) const {
  if (!folder_.open()) return ok();
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link as a link, so it is rewritten even when it leads to a
  // regular file.
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ok();
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return ok();
  return write(content);
}

}  // namespace rerev::merge
