#include "git/worktree_path.h"

#include <filesystem>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/text.h"

namespace rerev::git {

std::optional<std::string> worktreeFilePath(const std::string& workspaceRoot, const std::string& relativePath) {
  if (path::isAbs(relativePath)) return std::nullopt;
  size_t start = 0;
  for (size_t i = 0; i <= relativePath.size(); ++i) {
    if (i == relativePath.size() || relativePath[i] == '/' || relativePath[i] == '\\') {
      if (relativePath.compare(start, i - start, "..") == 0 && i - start == 2) return std::nullopt;
      start = i + 1;
    }
  }
  // "/" is already the platform's separator.
  return path::join({workspaceRoot, relativePath});
}

std::optional<std::string> worktreeWritePath(const std::string& workspaceRoot, const std::string& relativePath) {
  std::optional<std::string> file = worktreeFilePath(workspaceRoot, relativePath);
  if (!file) return std::nullopt;
  if (auto info = fs::lstat(*file); info && info->isSymlink()) return std::nullopt;
  // The file's directory, links resolved, must stay below the workspace, links resolved too.
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(workspaceRoot, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path dir = std::filesystem::weakly_canonical(path::dir(*file), ec);
  if (ec) return std::nullopt;
  auto rel = path::rel(root.string(), dir.string());
  if (!rel || *rel == ".." || hasPrefix(*rel, "../")) return std::nullopt;
  return file;
}

}  // namespace rerev::git
