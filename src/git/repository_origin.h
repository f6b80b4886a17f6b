#pragma once
// Whether a file below a workspace came with the repository: committed by whoever made
// the repository (git tracks it, in the index or in HEAD), or brought by a repository
// inside it (a folder on the way is a submodule or holds a `.git` of its own), or reached
// through a link git tracks in the place of a folder on the way, rather than made by
// this user's own work in the workspace. State that decides for the user
// (learned merge patterns, the structured-sync database with its replace decisions) is
// used only when it did not. The question fails closed: where git cannot answer for a
// workspace that is in a repository, the file counts as having come with it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "git/runner.h"

namespace rerev::git {

// Why `relative` (a repository-relative file path below `workspaceRoot`, "/"-separated)
// came with the repository, in a few words ("git tracks it", "git could not tell: ...",
// ".zenk is a submodule", ".zenk is a link git tracks", ".zenk holds a repository of its
// own"); none when it is the workspace's own. A workspace with no `.git` at or above its root (and no GIT_DIR) is in
// no repository, so nothing in it came with one.
std::optional<std::string> cameWithRepository(const Context& ctx, const std::string& workspaceRoot,
                                              std::string_view relative, const GitRunner& git = systemGitRunner());

// The same question for a file and the files kept beside it (a database's -wal, -shm and
// -journal, which SQLite reads as part of it): one git run answers for all; the answer
// names the file it is about when that is not the first ("git tracks NAME").
std::optional<std::string> cameWithRepository(const Context& ctx, const std::string& workspaceRoot,
                                              std::span<const std::string_view> relatives,
                                              const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
