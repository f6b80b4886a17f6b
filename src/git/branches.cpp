/*
 * Finds, creates, deletes and judges branches by running git in the given workspace. Whether a
 * branch exists is decided by one rev-parse helper, and names from callers pass checkRefArgument
 * before they are put on a git command line. The task branch functions only build a name and hand
 * it to ensureBranch.
 */
#include "git/branches.h"

#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/ref_guard.h"
#include "git/runner.h"

namespace rerev::git {
namespace {

// Any failure of git reads as false, whatever its cause. The ref is passed on unchecked, so
// callers run checkRefArgument first on names that are not constants.
bool verifies(const Context& ctx, const std::string& workspaceRoot, const std::string& ref, const GitRunner& git) {
  return gitOutput(ctx, workspaceRoot, {"rev-parse", "--verify", ref}, git).has_value();
}

}  // namespace

std::string resolveBaseBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& baseBranch, const GitRunner& git) {
  if (!baseBranch.empty()) return baseBranch;
  if (!workspaceRoot.empty()) {
    if (verifies(ctx, workspaceRoot, "main", git)) return "main";
    if (verifies(ctx, workspaceRoot, "master", git)) return "master";
  }
  return "main";
}

std::string currentBranchOrEmpty(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  // Only standard output is read, so a warning from git cannot end up in the branch name.
  auto r = gitStdout(ctx, workspaceRoot, {"rev-parse", "--abbrev-ref", "HEAD"}, git);
  if (!r) return "";
  return trimSpace(*r);
}

Status ensureBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch, const std::string& baseBranch,
                    const GitRunner& git) {
  // Both names are checked before git runs, so a refused base fails the call even when the branch
  // already exists.
  REREV_RETURN_IF_ERROR(checkRefArgument(branch));
  REREV_RETURN_IF_ERROR(checkRefArgument(baseBranch));
  if (verifies(ctx, workspaceRoot, branch, git)) return ok();
  // Any other name git cannot take is git's own failure, reported in git's words. A
  // lone revision argument is always read as a branch, even when a file has its name.
  REREV_RETURN_IF_ERROR(gitOutput(ctx, workspaceRoot, {"checkout", "-b", branch, baseBranch}, git));
  // The checkout -b above moved the working tree to the new branch, and this moves it back. If
  // this step fails, the new branch still exists.
  REREV_RETURN_IF_ERROR(gitOutput(ctx, workspaceRoot, {"checkout", baseBranch}, git));
  return ok();
}

std::string taskBranchName(const std::string& taskId) { return "zenk/task-" + taskId; }

EnsuredTaskBranch ensureTaskBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& taskId,
                                   const std::string& baseBranch, const GitRunner& git) {
  EnsuredTaskBranch out;
  out.branch = taskBranchName(taskId);
  out.status = ensureBranch(ctx, workspaceRoot, out.branch, baseBranch, git);
  return out;
}

void deleteLocalBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch, const GitRunner& git) {
  if (branch.empty()) return;
  if (!checkRefArgument(branch)) return;
  if (!verifies(ctx, workspaceRoot, branch, git)) return;
  // -D deletes the branch even when its commits are merged nowhere else.
  ignoreFailure(gitOutputAllowFailure(ctx, workspaceRoot, {"branch", "-D", branch}, git));
}

TaskBranchHealth assessBranchHealth(const Context& ctx, const std::string& workspaceRoot, const std::string& branch,
                                    const GitRunner& git) {
  TaskBranchHealth health;
  health.verifiedAt = unixMillis();
  health.branch = branch;
  if (branch.empty()) {
    health.status = "invalid";
    health.reasonCode = "manual_quarantine";
    health.reasonMessage = "Branch is missing";
    return health;
  }
  // The guard stands first so that a refused name never reaches rev-parse.
  if (!checkRefArgument(branch) || !verifies(ctx, workspaceRoot, branch, git)) {
    health.status = "quarantined";
    health.reasonCode = "remote_missing";
    health.reasonMessage = "Branch " + branch + " does not exist locally";
    return health;
  }
  health.status = "valid";
  return health;
}

}  // namespace rerev::git
