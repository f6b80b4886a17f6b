/*
 * Vets a repository-relative path purely as text, segment by segment, before joining it to the
 * workspace root; the write variant repeats that check and then lets fs::workspaceWriteTarget deal
 * with the file system.
 */
#include "git/worktree_path.h"

#include "common/path.h"
#include "common/workspace_write.h"

namespace rerev::git {

std::optional<std::string> worktreeFilePath(const std::string& workspaceRoot, const std::string& relativePath) {
  if (path::isAbs(relativePath)) return std::nullopt;
  size_t start = 0;
  // Runs one step past the end so that the last segment is tested too. "a/../b" is refused, while
  // "a/..b" passes.
  for (size_t i = 0; i <= relativePath.size(); ++i) {
    if (i == relativePath.size() || relativePath[i] == '/' || relativePath[i] == '\\') {
      if (relativePath.compare(start, i - start, "..") == 0 && i - start == 2) return std::nullopt;
      start = i + 1;
    }
  }
  // "/" is already the platform's separator.
  return path::join({workspaceRoot, relativePath});
}

Result<fs::WorkspaceFile> worktreeWritePath(const std::string& workspaceRoot, const std::string& relativePath) {
  if (!worktreeFilePath(workspaceRoot, relativePath)) return std::unexpected(Error("unsafe path: " + relativePath));
  return fs::workspaceWriteTarget(workspaceRoot, relativePath);
}

}  // namespace rerev::git
