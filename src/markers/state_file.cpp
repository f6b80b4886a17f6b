#include "markers/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/workspace_write.h"

namespace rerev::markers {

Result<std::optional<std::string>> readStateFile(const std::string& gitDir, std::string_view relativePath) {
  fs::removeStaleWorkspaceTempFiles(gitDir, relativePath);
  // Anything may stand in the file's place: a FIFO or device is refused rather than
  // opened (a FIFO would stall the daemon), and the read is bounded.
  auto bytes = fs::readWorkspaceFile(gitDir, path::join({gitDir, relativePath}), fs::kWorkspaceStateReadLimit);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status writeStateFile(const std::string& gitDir, std::string_view relativePath, std::string_view text) {
  REREV_ASSIGN_OR_RETURN(auto file, fs::prepareWorkspaceWrite(gitDir, relativePath, 0755));
  // Rewriting a file in place keeps its mode; the replacement does the same.
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(file.folderFd(), file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  return fs::writeFileAtomic(file, text, mode);
}

}  // namespace rerev::markers
