#pragma once
// Plain-text merging for the length of one action, and a disposable merge that tells
// whether merging theirs into ours would succeed without touching the user's tree.
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "git/runner.h"

namespace rerev::git {

// The block appended to the repository's info/attributes while an override holds.
inline constexpr std::string_view kPlainTextMergeOverride =
    "\n# Zenk temporary conflict detection override\n* merge=text\n";

// Runs `action` while the attributes file that git names for `dir` ("info/attributes"
// in its git directory) ends in kPlainTextMergeOverride, so every path merges with
// git's text merge instead of a configured driver. Afterwards the old bytes are put back
// exactly, or the file is removed when there was none, on every path out (a failed
// write of the block included). Set-up failures are returned and the action does not
// run; otherwise the action's own result comes back unchanged.
Result<std::string> withPlainTextMergeDriver(const Context& ctx, const std::string& dir,
                                             const std::function<Result<std::string>()>& action,
                                             const GitRunner& git = systemGitRunner());

struct MergeSimulation {
  bool clean = false;
  std::vector<std::string> conflictFiles;  // unmerged paths when not clean (may be empty)
};

// Merges `theirsRef` into `oursRef` in a temporary detached worktree
// ("zenk-task-sync-*") under the plain-text override, then aborts and removes it. The
// user's working tree, index and refs stay as they were. Its git commands run no hook
// and no file-system monitor, and no program they start gets a credential
// (forDisposableMerge). Errors: creating the
// directory, the wrapped `worktree add` error, or a ref beginning with "-".
Result<MergeSimulation> disposableMergeSimulation(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                                  const std::string& theirsRef, const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
