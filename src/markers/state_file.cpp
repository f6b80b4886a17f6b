#include "markers/state_file.h"

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/workspace_file.h"

namespace rerev::markers {

Result<std::optional<std::string>> readStateFile(const std::string& file) {
  fs::removeStaleTempFiles(file);
  // Anything may stand in the file's place: a FIFO or device is refused rather than
  // opened (a FIFO would stall the daemon), and the read is bounded.
  auto bytes = fs::readRegularFile(file, fs::kWorkspaceStateReadLimit);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status writeStateFile(const std::string& file, std::string_view text) {
  REREV_RETURN_IF_ERROR(fs::mkdirAll(path::dir(file), 0755));
  // Rewriting a file in place keeps its mode; the replacement does the same.
  mode_t mode = 0644;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return fs::writeFileAtomic(file, text, mode);
}

}  // namespace rerev::markers
