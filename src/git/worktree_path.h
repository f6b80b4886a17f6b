#pragma once
// The one guard through which the git layer reaches working-tree files.
#include <optional>
#include <string>

#include "common/workspace_write.h"

namespace rerev::git {

// The file-system path of a repository-relative path under `workspaceRoot`, or nullopt
// when the path is absolute or any of its segments (split at "/" and at "\") is "..".
std::optional<std::string> worktreeFilePath(const std::string& workspaceRoot, const std::string& relativePath);

// worktreeFilePath of a file about to be written over, in its folder held open
// (fs::workspaceWriteTarget); nullopt when the path is a symbolic link, its folder is
// missing, or a link among its directories leads out of the workspace: a link that a
// pull brought in must not carry the write to a file elsewhere.
std::optional<fs::WorkspaceFile> worktreeWritePath(const std::string& workspaceRoot, const std::string& relativePath);

}  // namespace rerev::git
