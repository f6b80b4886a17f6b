/*
 * Merges a task branch into its base branch and then, if asked, the base into the other open task
 * branches. Both entry points load the store, switch branches in the one working tree, and rely on
 * a scope guard to return to the starting branch on each way out. A refused merge is aborted
 * before the next git step and becomes a conflict record in the state. Integration saves its
 * result before it calls propagation, which loads the store afresh, so the two never work on the
 * same copy in memory.
 */
#include "tasks/integration.h"

#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/branches.h"
#include "git/pull_analysis.h"
#include "git/runner.h"
#include "tasks/conflict_log.h"
#include "tasks/task_store.h"
#include "tasks/work_tree.h"

namespace rerev::tasks {
namespace {

// Puts the working tree back on a branch when it leaves scope, also after the call's
// deadline; failures are ignored.
class ReturnToBranch {
 public:
  // The root is held by reference, so the string passed in must outlive the guard.
  ReturnToBranch(const std::string& workspaceRoot, std::string branch)
      : workspaceRoot_(workspaceRoot), branch_(std::move(branch)) {}
  ~ReturnToBranch() {
    // An empty branch means the starting branch could not be told, and the tree then stays where
    // it is.
    if (!branch_.empty()) ignoreFailure(checkoutBranch(git::cleanupContext(), workspaceRoot_, branch_));
  }
  // A copied guard would run the checkout a second time, so copying is ruled out.
  ReturnToBranch(const ReturnToBranch&) = delete;
  ReturnToBranch& operator=(const ReturnToBranch&) = delete;

 private:
  const std::string& workspaceRoot_;
  std::string branch_;
};

// Only numbers count: an integrated task has a number above 0 (truncated toward zero).
bool isIntegrated(const TaskRecord& record) {
  const json::Value* at = record.find("integratedAt");
  if (at == nullptr) return false;
  // A value of 0.9 becomes 0 and so leaves the task open, while 1.5 becomes 1 and counts as
  // integrated.
  std::optional<int64_t> value = truncatedInteger(*at);
  return value && *value > 0;
}

// The unmerged paths of a failed merge, then the merge aborted.
std::vector<std::string> abortMerge(const Context& ctx, const std::string& workspaceRoot) {
  // The paths must be read before the abort, which clears the unmerged entries they come from.
  std::vector<std::string> files = git::getUnmergedFilesTaskRuntime(ctx, workspaceRoot);
  // The abort has its own context, so a call whose deadline has passed still does not leave a
  // half-done merge behind.
  ignoreFailure(git::gitOutputAllowFailure(git::cleanupContext(), workspaceRoot, {"merge", "--abort"}));
  return files;
}

// One time is used for all three fields, so completion, integration and last update agree exactly.
void markIntegrated(TaskRecord& record, const std::string& commit, int64_t now) {
  record.set("integratedAt", now);
  record.set("integratedCommit", commit);
  record.set("status", "done");
  record.set("completedAt", now);
  record.set("updatedAt", now);
}

}  // namespace

Result<TaskIntegrateResult> integrateTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                          const std::string& taskId, const std::string& baseBranch, bool propagate) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  REREV_ASSIGN_OR_RETURN(size_t index, requireTask(store.tasks, taskId));
  std::string taskBranch = stringField(store.tasks[index], "taskBranch");
  if (taskBranch.empty()) return fail("task has no branch");

  std::string base = git::resolveBaseBranch(ctx, workspaceRoot, baseBranch);
  // The branch has to be read before the checkout below, or the guard would return to the base.
  std::string starting = git::currentBranchOrEmpty(ctx, workspaceRoot);
  REREV_RETURN_IF_ERROR(checkoutBranch(ctx, workspaceRoot, base));
  // The guard is made only after the checkout succeeded; when that fails there is no switch to
  // undo.
  ReturnToBranch back(workspaceRoot, starting);

  TaskIntegrateResult result;
  std::string printed;
  if (!mergeNoEdit(ctx, workspaceRoot, taskBranch, printed)) {
    std::vector<std::string> files = abortMerge(ctx, workspaceRoot);
    REREV_RETURN_IF_ERROR(ctx.check());  // a merge the deadline cut is no conflict
    std::string output = trimSpace(printed);
    TaskRuntimeConflictRecord record = newConflictRecord("integrate", taskId, taskBranch, base, output, files);
    result.recordedConflictId = record.id;
    logConflict(store.state, std::move(record));
    // The conflict is the answer even when it cannot be written to the log, so a failed save does
    // not replace it.
    ignoreFailure(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
    result.success = false;
    result.error = std::move(output);
    result.errorType = "conflict";
    result.snapshot = buildTaskRuntimeSnapshot(std::move(store.tasks), std::move(store.state));
    return result;
  }

  // A HEAD that cannot be read leaves the commit empty rather than storing git's complaint.
  auto head = git::gitOutputAllowFailure(ctx, workspaceRoot, {"rev-parse", "HEAD"});
  std::string commit = head ? trimSpace(*head) : "";
  markIntegrated(store.tasks[index], commit, unixMillis());
  result.success = true;
  result.integratedCommit = commit;

  // The integration is saved before propagation runs, so a propagation that fails
  // cannot lose it; propagation loads that store and saves it with its conflict records.
  REREV_RETURN_IF_ERROR(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
  if (!propagate) {
    result.snapshot = buildTaskRuntimeSnapshot(std::move(store.tasks), std::move(store.state));
    return result;
  }
  // The tree is still on the base here, so the guard inside propagation returns to the base, and
  // this function's own guard then goes back to the branch the caller was on.
  REREV_ASSIGN_OR_RETURN(auto propagated, propagateTask(ctx, storageDir, workspaceRoot, taskId, base));
  result.propagatedTo = propagated.propagatedTo;
  result.failedPropagations = propagated.failedPropagations;
  result.failedTasks = std::move(propagated.failedTasks);
  result.snapshot = std::move(propagated.snapshot);
  return result;
}

Result<TaskIntegrateResult> propagateTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                          const std::string& integratedTaskId, const std::string& baseBranch) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  std::string base = git::resolveBaseBranch(ctx, workspaceRoot, baseBranch);
  std::string starting = git::currentBranchOrEmpty(ctx, workspaceRoot);

  TaskIntegrateResult result;
  {
    // The inner block ends the guard's life before the save, so the tree is back on its starting
    // branch by the time the store is written.
    ReturnToBranch back(workspaceRoot, starting);
    for (const TaskRecord& task : store.tasks) {
      std::string id = stringField(task, "id");
      std::string branch = stringField(task, "taskBranch");
      if (id == integratedTaskId || branch.empty() || isIntegrated(task)) continue;
      // The comparison ignores case, so "OFF" opts out as well.
      if (equalFold(stringField(task, "syncMode"), "off")) continue;

      TaskPropagationFailure failure;
      failure.taskId = id;
      failure.taskTitle = stringField(task, "title");
      failure.taskBranch = branch;
      // A branch that cannot be checked out is reported and passed over; no merge was tried, so it
      // adds no conflict record.
      if (Status st = checkoutBranch(ctx, workspaceRoot, branch); !st) {
        failure.reason = "checkout_failed";
        failure.details = st.error().text();
        result.failedTasks.push_back(std::move(failure));
        continue;
      }
      std::string printed;
      if (mergeNoEdit(ctx, workspaceRoot, base, printed)) {
        ++result.propagatedTo;
        continue;
      }
      std::vector<std::string> files = abortMerge(ctx, workspaceRoot);
      REREV_RETURN_IF_ERROR(ctx.check());  // a merge the deadline cut is no conflict
      failure.reason = "conflict";
      failure.details = trimSpace(printed);
      // The record copies the files before they are moved into the failure; in the other order the
      // log would get an empty list.
      logConflict(store.state, newConflictRecord("propagate", id, base, branch, failure.details, files));
      failure.conflictFiles = std::move(files);
      result.failedTasks.push_back(std::move(failure));
    }
  }

  REREV_RETURN_IF_ERROR(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
  result.success = true;
  // With five eligible branches, one failed checkout and one conflict, propagatedTo is 3, this
  // count is 2 and the log gains one record.
  result.failedPropagations = static_cast<int64_t>(result.failedTasks.size());
  result.snapshot = buildTaskRuntimeSnapshot(std::move(store.tasks), std::move(store.state));
  return result;
}

}  // namespace rerev::tasks
