#pragma once
// What a pull needs to know before and after it merges: unmerged and changed files,
// divergence of two branches, ref resolution and the ref a pull merges.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "git/runner.h"

namespace rerev::git {

// The text trimmed, split at "\n", each line trimmed, empty lines dropped, order kept;
// a line that is one name in git's quotes ("caf\303\251.txt") becomes that name.
// An empty list (never absent) when nothing is left.
std::vector<std::string> gitPathListFromOutput(const std::string& text);

// Unmerged paths in `dir` (the workspace root or a temporary worktree); a git failure
// counts as what it printed.
std::vector<std::string> getUnmergedFilesTaskRuntime(const Context& ctx, const std::string& dir, const GitRunner& git = systemGitRunner());

// The commit id `ref` verifies to, or "" (also for a ref beginning "-").
std::string resolveGitRefOrEmpty(const Context& ctx, const std::string& workspaceRoot, const std::string& ref,
                                 const GitRunner& git = systemGitRunner());

// Paths that differ between `mergeBase` and `ref`; empty on failure or a refused ref.
std::vector<std::string> changedFilesSinceMergeBase(const Context& ctx, const std::string& workspaceRoot, const std::string& mergeBase,
                                                    const std::string& ref, const GitRunner& git = systemGitRunner());

struct Divergence {
  int64_t ahead = 0;   // commits only on ours
  int64_t behind = 0;  // commits only on theirs
};
// `rev-list --left-right --count ours...theirs`. Errors: the wrapped git error, or
// "unexpected divergence output: <output>" unless it prints exactly two fields.
Result<Divergence> branchDivergence(const Context& ctx, const std::string& workspaceRoot, const std::string& ours,
                                    const std::string& theirs, const GitRunner& git = systemGitRunner());

// The ref a pull of `theirs` into `ours` merges. Different branches: `theirs`
// unchanged, no git. The same branch (a pull from its own remote): fetches "origin
// <branch>" when `fetch` is set (never prompting), then the FETCH_HEAD commit (without a
// fetch, only when FETCH_HEAD's first line names that branch), else "origin/<branch>"
// when it verifies, else the error
// "fetched <branch> but no FETCH_HEAD or origin/<branch> ref is available".
Result<std::string> resolveSyncTarget(const Context& ctx, const std::string& workspaceRoot, const std::string& ours,
                                      const std::string& theirs, bool fetch, const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
