#pragma once
// The git steps of the task operations that the git layer does not name itself.
#include <string>

#include <vector>

#include "common/error.h"
#include "git/runner.h"

namespace rerev::tasks {

// True when `workspaceRoot` is not empty and `git rev-parse --show-toplevel` succeeds
// there; task operations run their git steps only then.
bool isGitWorkTree(const Context& ctx, const std::string& workspaceRoot);

// `git checkout BRANCH --`: the name can only be read as a branch or revision, never
// as a path or an option. A name beginning with "-" names no branch and is refused
// before git runs.
Status checkoutBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch);

// ensureBranch of a subtask branch from its task branch. When git cannot make it
// because a branch is named like one of its leading path parts (git cannot hold
// "T/subtask-S" beside "T"), the error says so and wraps git's own.
Status ensureSubtaskBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& subtaskBranch,
                           const std::string& taskBranch);

// `git merge --no-edit REF` through gitOutputAllowFailure; `printed` receives what git
// printed, on success and on failure. A ref beginning with "-" is refused before git
// runs and comes back as a failed merge whose printed output is the refusal.
Result<std::string> mergeNoEdit(const Context& ctx, const std::string& workspaceRoot, const std::string& ref, std::string& printed);

// `git cherry-pick C1 C2 ...` through gitOutput, one argument per commit in order. A
// commit beginning with "-" is refused as mergeNoEdit refuses a ref.
Result<std::string> cherryPick(const Context& ctx, const std::string& workspaceRoot, const std::vector<std::string>& commits,
                               std::string& printed);

}  // namespace rerev::tasks
