#pragma once
// Base and task branches and the branch health assessment. Each operation takes the
// workspace root (the working tree git runs in) first and keeps no state.
#include <string>

#include "common/error.h"
#include "git/runner.h"
#include "git/task_branch_health.h"

namespace rerev::git {

// A non-empty `baseBranch` unchanged (no git); else "main" when it verifies in the
// workspace, else "master" when that verifies; "main" in every other case (also for an
// empty workspace root, without git).
std::string resolveBaseBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& baseBranch,
                              const GitRunner& git = systemGitRunner());

// The trimmed `rev-parse --abbrev-ref HEAD` ("HEAD" when detached); empty on failure.
std::string currentBranchOrEmpty(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git = systemGitRunner());

// Nothing when `branch` verifies; otherwise creates it at `baseBranch` and leaves the
// working tree on `baseBranch`. A name beginning with "-" is refused before git runs
// (checkRefArgument); git's own failures come back wrapped by gitOutput.
Status ensureBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch, const std::string& baseBranch,
                    const GitRunner& git = systemGitRunner());

// The task branch name for a task id, exactly as given: "zenk/task-<id>".
std::string taskBranchName(const std::string& taskId);

struct EnsuredTaskBranch {
  std::string branch;  // set also when `status` failed
  Status status;
};
// ensureBranch of the task branch of `taskId`.
EnsuredTaskBranch ensureTaskBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& taskId,
                                   const std::string& baseBranch, const GitRunner& git = systemGitRunner());

// Force-deletes a local branch that verifies; an empty, refused or missing branch and
// git's refusal (e.g. the checked-out branch) are ignored.
void deleteLocalBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch,
                       const GitRunner& git = systemGitRunner());

// "invalid" for an empty branch, "quarantined" (remote_missing) for one that does not
// verify locally (a refused name included), "valid" otherwise; verifiedAt is now.
TaskBranchHealth assessBranchHealth(const Context& ctx, const std::string& workspaceRoot, const std::string& branch,
                                    const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
