/*
 * Bridges decoded requests to the tasks library. A handler unpacks its params into the arguments
 * of one library call, adds the call's context, path policies or local-first scope where the
 * operation takes them, and wraps the returned result with `replyOrError`. No state is kept here
 * between calls; what lasts lies behind `storageDir`, the workspace or the tracker. Many arguments
 * are neighbouring strings, so their order must be checked by hand when a signature changes.
 */
#include "rpc/tasks/handlers_tasks.h"

#include "common/propagate.h"
#include "tasks/classification.h"
#include "tasks/conflict_log.h"
#include "tasks/integration.h"
#include "tasks/lifecycle.h"
#include "tasks/snatch.h"
#include "tasks/sync_execute.h"
#include "tasks/sync_preflight.h"
#include "tracker/tracker.h"

namespace rerev::rpc {

HandlerResult handleGetTaskSnapshot(const Call&, const TaskSnapshotParams& p) {
  return replyOrError(tasks::getTaskRuntimeSnapshot(p.storageDir));
}

// Takes the params as an rvalue, unlike the other handlers, so that the list can be moved out.
// With a const reference the std::move below would still compile but could no longer take the
// records over. `p.tasks` must not be read after the call.
HandlerResult handleReplaceAllTasks(const Call&, TaskReplaceAllParams&& p) {
  // The records arrive held as text and the store takes them over as they are (megabytes
  // of them: no copy). A null entry stays empty and is dropped by the store.
  return replyOrError(tasks::replaceAllTaskRecords(p.storageDir, std::move(p.tasks)));
}

HandlerResult handleTaskCreate(const Call& call, const TaskCreateParams& p) {
  return replyOrError(tasks::createTask(call.ctx, p.storageDir, p.workspaceRoot, p.baseBranch, p.currentTeamId, p.clientId, p.task.value));
}

HandlerResult handleTaskUpdate(const Call&, const TaskUpdateParams& p) {
  // The library gets no context and no separate id, so whatever identifies the task has to be
  // inside the task object.
  return replyOrError(tasks::updateTask(p.storageDir, p.task.value));
}

HandlerResult handleTaskDelete(const Call& call, const TaskDeleteParams& p) {
  return replyOrError(tasks::deleteTask(call.ctx, p.storageDir, p.workspaceRoot, p.taskId));
}

HandlerResult handleTaskClaim(const Call& call, const TaskLifecycleParams& p) {
  // The record goes through whole, because TaskLifecycleParams is the library's own request type.
  // The other three lifecycle handlers do the same.
  return replyOrError(tasks::claimTask(call.ctx, p));
}

HandlerResult handleTaskUnclaim(const Call& call, const TaskLifecycleParams& p) {
  return replyOrError(tasks::unclaimTask(call.ctx, p));
}

HandlerResult handleTaskStart(const Call& call, const TaskLifecycleParams& p) {
  return replyOrError(tasks::startTask(call.ctx, p));
}

HandlerResult handleTaskDeactivate(const Call& call, const TaskLifecycleParams& p) {
  return replyOrError(tasks::deactivateTask(call.ctx, p));
}

HandlerResult handleTaskBranchInfo(const Call& call, const TaskBranchInfoParams& p) {
  return replyOrError(tasks::getTaskBranchInfo(call.ctx, p.storageDir, p.workspaceRoot, p.taskId, p.branch, p.baseBranch));
}

HandlerResult handleTaskSyncPreflight(const Call& call, const TaskSyncParams& p) {
  // `p.fetch` is passed on as an optional and not resolved here, so the default for an unset value
  // stays in the pull engine.
  return replyOrError(tasks::taskSyncPreflight(call.ctx, call.pathPolicies(), p.workspaceRoot, p.oursBranch,
                                               p.theirsBranch, p.fetch, p.stashMessage));
}

HandlerResult handleTaskSyncExecute(const Call& call, const TaskSyncParams& p) {
  // Takes the same params as the preflight, and in addition the call's local-first scope.
  return replyOrError(tasks::taskSyncExecute(call.ctx, call.pathPolicies(), call.localFirstScope(), p.workspaceRoot, p.oursBranch,
                                       p.theirsBranch, p.fetch, p.stashMessage));
}

HandlerResult handleTaskIntegrate(const Call& call, const TaskIntegrateParams& p) {
  return replyOrError(tasks::integrateTask(call.ctx, p.storageDir, p.workspaceRoot, p.taskId, p.baseBranch, p.propagate));
}

HandlerResult handleTaskPropagate(const Call& call, const TaskPropagateParams& p) {
  return replyOrError(tasks::propagateTask(call.ctx, p.storageDir, p.workspaceRoot, p.integratedTaskId, p.baseBranch));
}

HandlerResult handleTaskSnatch(const Call& call, const TaskSnatchParams& p) {
  return replyOrError(tasks::snatchTask(call.ctx, p.storageDir, p.workspaceRoot, p.taskId, p.currentTaskBranch, p.sourceBranch,
                                  p.method, p.sourceCommits));
}

HandlerResult handleTaskRecordConflict(const Call&, const TaskRecordConflictParams& p) {
  return replyOrError(tasks::recordTaskConflict(p.storageDir, p.operation, p.taskId, p.sourceBranch, p.targetBranch, p.error,
                                          p.conflictFiles));
}

HandlerResult handleTaskGetConflicts(const Call&, const TaskConflictQueryParams& p) {
  return replyOrError(tasks::getTaskConflicts(p.storageDir, p.taskId, p.operation));
}

// The tracker's cached diff, under the call's context and deadline.
HandlerResult handleGetClassificationSnapshot(const Call& call, const ClassificationSnapshotParams& p) {
  tracker::Tracker& tracker = call.tracker();
  // The lambda holds references to `call` and to the local `tracker`, so it must not be kept or
  // run after this handler returns. It lets the snapshot code ask for hunks without knowing the
  // tracker.
  tasks::DiffHunkSource hunks = [&](const std::string& baseline, const std::string& filePath,
                                    const std::string& workspaceRoot) -> Result<std::vector<mapping::DiffHunk>> {
    // The macro returns from the lambda, not from the handler: a failed lookup goes to the
    // snapshot code as the source's result.
    REREV_ASSIGN_OR_RETURN(auto found, tracker.getDiffHunks(call.ctx, baseline, filePath, workspaceRoot));
    // Copies the hunks out of what the tracker handed over, so the snapshot code owns its list and
    // cannot change the tracker's.
    return *found;
  };
  return replyOrError(tasks::getClassificationSnapshot(hunks, p.filePath, p.workspaceRoot, p.baselineCommit));
}

}  // namespace rerev::rpc
