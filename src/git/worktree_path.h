#pragma once
// The one guard through which the git layer reaches working-tree files.
#include <optional>
#include <string>

namespace rerev::git {

// The file-system path of a repository-relative path under `workspaceRoot`, or nullopt
// when the path is absolute or any of its segments (split at "/" and at "\") is "..".
std::optional<std::string> worktreeFilePath(const std::string& workspaceRoot, const std::string& relativePath);

}  // namespace rerev::git
