/*
 * Runs the git steps behind task branches and reports each outcome as a Status or a Result.
 * Checkout, merge and cherry-pick pass their names through checkRefArgument first, so a refused
 * name ends the call before git starts. Creating a subtask branch is left to ensureBranch, and
 * only its failure starts the search for a clashing name.
 */
#include "tasks/work_tree.h"

#include "common/propagate.h"
#include "common/text.h"
#include "git/branches.h"
#include "git/ref_guard.h"
#include "git/runner.h"

namespace rerev::tasks {
namespace {

bool localBranchExists(const Context& ctx, const std::string& workspaceRoot, const std::string& name) {
  // The full refs/heads/ path keeps a tag or commit of the same name from counting as a branch.
  return git::gitOutputAllowFailure(ctx, workspaceRoot, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).has_value();
}

// The existing branch named like a leading path part of `branch`, or "".
std::string clashingBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch) {
  // For "a/b/c" this tries "a", then "a/b"; the full name itself is not tried.
  for (size_t slash = branch.find('/'); slash != std::string::npos; slash = branch.find('/', slash + 1)) {
    std::string prefix = branch.substr(0, slash);
    if (!prefix.empty() && localBranchExists(ctx, workspaceRoot, prefix)) return prefix;
  }
  return "";
}

}  // namespace

bool isGitWorkTree(const Context& ctx, const std::string& workspaceRoot) {
  if (workspaceRoot.empty()) return false;
  return git::gitOutput(ctx, workspaceRoot, {"rev-parse", "--show-toplevel"}).has_value();
}

Status checkoutBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch) {
  REREV_RETURN_IF_ERROR(git::checkRefArgument(branch));
  REREV_RETURN_IF_ERROR(git::gitOutput(ctx, workspaceRoot, {"checkout", branch, "--"}));
  return ok();
}

Status ensureSubtaskBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& subtaskBranch,
                           const std::string& taskBranch) {
  Status st = git::ensureBranch(ctx, workspaceRoot, subtaskBranch, taskBranch);
  if (st) return st;
  // Looked up only after a failure, so a successful creation costs no extra git runs. With no
  // clash found, git's own error goes back unchanged.
  std::string clash = clashingBranch(ctx, workspaceRoot, subtaskBranch);
  if (clash.empty()) return st;
  return fail(Error::wrapping("cannot create subtask branch " + subtaskBranch + ": git cannot hold it beside branch " +
                                  clash + ": " + st.error().text(),
                              st.error()));
}

namespace {

// The refusal of an option-like ref, in the shape of a failed git run: the refusal is
// also what "git printed".
std::optional<Result<std::string>> refused(const std::string& ref, std::string& printed) {
  Status st = git::checkRefArgument(ref);
  if (st) return std::nullopt;
  // Copied out before the next line moves the error away.
  printed = st.error().text();
  return fail(std::move(st.error()));
}

}  // namespace

Result<std::string> mergeNoEdit(const Context& ctx, const std::string& workspaceRoot, const std::string& ref, std::string& printed) {
  if (auto r = refused(ref, printed)) return std::move(*r);
  return git::gitOutputAllowFailure(ctx, workspaceRoot, {"merge", "--no-edit", ref}, printed);
}

Result<std::string> cherryPick(const Context& ctx, const std::string& workspaceRoot, const std::vector<std::string>& commits,
                               std::string& printed) {
  std::vector<std::string> args{"cherry-pick"};
  for (const auto& commit : commits) {
    // The whole list is checked before the single git run, so a refused commit late in the list
    // leaves the earlier ones unpicked too.
    if (auto r = refused(commit, printed)) return std::move(*r);
    args.push_back(commit);
  }
  return git::gitOutput(ctx, workspaceRoot, args, printed);
}

}  // namespace rerev::tasks
