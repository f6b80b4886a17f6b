/*
 * Brings another branch's work into a task's branch through git and reports how that went. The
 * store is loaded and the target checked out before the merge or pick runs. A failed run is undone
 * in the work tree and put in the conflict log, unless the context has ended. Both outcomes then
 * answer with a snapshot of the same loaded store.
 */
#include "tasks/snatch.h"

#include "common/propagate.h"
#include "common/text.h"
#include "git/pull_analysis.h"
#include "git/runner.h"
#include "tasks/conflict_log.h"
#include "tasks/task_store.h"
#include "tasks/work_tree.h"

namespace rerev::tasks {

Result<TaskSnatchResult> snatchTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                    const std::string& taskId, const std::string& currentTaskBranch,
                                    const std::string& sourceBranch, const std::string& method,
                                    const std::vector<std::string>& sourceCommits) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  REREV_ASSIGN_OR_RETURN(size_t index, requireTask(store.tasks, taskId));
  std::string target = firstNonEmptyValue({currentTaskBranch, stringField(store.tasks[index], "taskBranch")});
  if (target.empty()) return fail("task has no branch");
  REREV_RETURN_IF_ERROR(checkoutBranch(ctx, workspaceRoot, target));

  std::string printed;
  Result<std::string> run;
  if (method == "cherry_pick") {
    // The target is already checked out here, so this error leaves the work tree on it.
    if (sourceCommits.empty()) return fail("sourceCommits are required for cherry_pick");
    run = cherryPick(ctx, workspaceRoot, sourceCommits, printed);
  } else {
    run = mergeNoEdit(ctx, workspaceRoot, sourceBranch, printed);
  }

  TaskSnatchResult result;
  if (!run) {
    // Read before the aborts: they clear the unmerged entries from the index, and the list would
    // come back empty.
    std::vector<std::string> files = git::getUnmergedFilesTaskRuntime(ctx, workspaceRoot);
    // Whichever of the two is in progress is undone; the other has nothing to abort. The
    // undo runs also after a run the deadline cut, which is then the answer.
    const Context undo = git::cleanupContext();
    ignoreFailure(git::gitOutputAllowFailure(undo, workspaceRoot, {"cherry-pick", "--abort"}));
    ignoreFailure(git::gitOutputAllowFailure(undo, workspaceRoot, {"merge", "--abort"}));
    REREV_RETURN_IF_ERROR(ctx.check());
    std::string output = trimSpace(printed);
    TaskRuntimeConflictRecord record = newConflictRecord("snatch", taskId, sourceBranch, target, output, files);
    result.recordedConflictId = record.id;
    logConflict(store.state, std::move(record));
    // A failed save is dropped so that the caller still gets the conflict.
    ignoreFailure(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
    result.error = std::move(output);
    result.errorType = "conflict";
  } else {
    REREV_RETURN_IF_ERROR(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
    result.success = true;
    // Counts the commits the caller listed, whichever method ran: three listed give 3, a merge
    // with an empty list gives 0.
    result.commitsAdopted = static_cast<int64_t>(sourceCommits.size());
  }
  result.snapshot = buildTaskRuntimeSnapshot(std::move(store.tasks), std::move(store.state));
  return result;
}

}  // namespace rerev::tasks
