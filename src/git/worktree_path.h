#pragma once
// The one guard through which the git layer reaches working-tree files.
#include <optional>
#include <string>

#include "common/error.h"
#include "common/workspace_write.h"

namespace rerev::git {

// The file-system path of a repository-relative path under `workspaceRoot`, or nullopt
// when the path is absolute or any of its segments (split at "/" and at "\") is "..".
std::optional<std::string> worktreeFilePath(const std::string& workspaceRoot, const std::string& relativePath);

// worktreeFilePath of a file about to be written over, in its folder held open
// (fs::workspaceWriteTarget). Fails when the path is one worktreeFilePath refuses, is a
// symbolic link, or a link among its directories leads out of the workspace (a link
// that a pull brought in must not carry the write to a file elsewhere), and with the
// kNotExist error of the open when its folder is missing.
Result<fs::WorkspaceFile> worktreeWritePath(const std::string& workspaceRoot, const std::string& relativePath);

}  // namespace rerev::git
