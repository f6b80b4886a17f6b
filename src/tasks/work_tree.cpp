#include "tasks/work_tree.h"

#include "common/propagate.h"
#include "common/text.h"
#include "git/branches.h"
#include "git/ref_guard.h"
#include "git/runner.h"

namespace rerev::tasks {
namespace {

bool localBranchExists(const std::string& workspaceRoot, const std::string& name) {
  return gitOutputAllowFailure(workspaceRoot, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).ok();
}

// The existing branch named like a leading path part of `branch`, or "".
std::string clashingBranch(const std::string& workspaceRoot, const std::string& branch) {
  for (size_t slash = branch.find('/'); slash != std::string::npos; slash = branch.find('/', slash + 1)) {
    std::string prefix = branch.substr(0, slash);
    if (!prefix.empty() && localBranchExists(workspaceRoot, prefix)) return prefix;
  }
  return "";
}

}  // namespace

bool isGitWorkTree(const std::string& workspaceRoot) {
  if (workspaceRoot.empty()) return false;
  return gitOutput(workspaceRoot, {"rev-parse", "--show-toplevel"}).ok();
}

Status checkoutBranch(const std::string& workspaceRoot, const std::string& branch) {
  REREV_RETURN_IF_ERROR(checkRefArgument(branch));
  GitResult r = gitOutput(workspaceRoot, {"checkout", branch, "--"});
  if (!r.ok()) return fail(std::move(*r.err));
  return ok();
}

Status ensureSubtaskBranch(const std::string& workspaceRoot, const std::string& subtaskBranch,
                           const std::string& taskBranch) {
  Status st = ensureBranch(workspaceRoot, subtaskBranch, taskBranch);
  if (st) return st;
  std::string clash = clashingBranch(workspaceRoot, subtaskBranch);
  if (clash.empty()) return st;
  return fail(Error::wrapping("cannot create subtask branch " + subtaskBranch + ": git cannot hold it beside branch " +
                                  clash + ": " + st.error().text(),
                              st.error()));
}

namespace {

// The refusal of an option-like ref, in the shape of a failed git run.
std::optional<GitResult> refused(const std::string& ref) {
  Status st = checkRefArgument(ref);
  if (st) return std::nullopt;
  return GitResult{st.error().text(), st.error()};
}

}  // namespace

GitResult mergeNoEdit(const std::string& workspaceRoot, const std::string& ref) {
  if (auto r = refused(ref)) return std::move(*r);
  return gitOutputAllowFailure(workspaceRoot, {"merge", "--no-edit", ref});
}

GitResult cherryPick(const std::string& workspaceRoot, const std::vector<std::string>& commits) {
  std::vector<std::string> args{"cherry-pick"};
  for (const auto& commit : commits) {
    if (auto r = refused(commit)) return std::move(*r);
    args.push_back(commit);
  }
  return gitOutput(workspaceRoot, args);
}

}  // namespace rerev::tasks
