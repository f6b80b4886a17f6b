#pragma once
// The handlers of the task store, the task lifecycle, integration, pulls, the conflict
// log and the classification snapshot. Each calls one operation of the tasks library with
// its params' fields and answers that operation's record; errors pass through unchanged.
#include "rpc/core/handler.h"
#include "rpc/tasks/params_tasks.h"

namespace rerev::rpc {

HandlerResult handleGetTaskSnapshot(const Call& call, const TaskSnapshotParams& p);        // TaskRuntimeSnapshot
HandlerResult handleReplaceAllTasks(const Call& call, TaskReplaceAllParams&& p);      // TaskMutationResponse
HandlerResult handleTaskCreate(const Call& call, const TaskCreateParams& p);               // TaskMutationResponse
HandlerResult handleTaskUpdate(const Call& call, const TaskUpdateParams& p);               // TaskMutationResponse
HandlerResult handleTaskDelete(const Call& call, const TaskDeleteParams& p);               // TaskMutationResponse
HandlerResult handleTaskClaim(const Call& call, const TaskLifecycleParams& p);             // TaskMutationResponse
HandlerResult handleTaskUnclaim(const Call& call, const TaskLifecycleParams& p);           // TaskMutationResponse
HandlerResult handleTaskStart(const Call& call, const TaskLifecycleParams& p);             // TaskMutationResponse
HandlerResult handleTaskDeactivate(const Call& call, const TaskLifecycleParams& p);        // TaskMutationResponse
HandlerResult handleTaskBranchInfo(const Call& call, const TaskBranchInfoParams& p);       // TaskBranchInfo
HandlerResult handleTaskSyncPreflight(const Call& call, const TaskSyncParams& p);        // TaskSyncPreflightResult
HandlerResult handleTaskSyncExecute(const Call& call, const TaskSyncParams& p);          // TaskSyncExecuteResult
HandlerResult handleTaskIntegrate(const Call& call, const TaskIntegrateParams& p);       // TaskIntegrateResult
HandlerResult handleTaskPropagate(const Call& call, const TaskPropagateParams& p);       // TaskIntegrateResult
HandlerResult handleTaskSnatch(const Call& call, const TaskSnatchParams& p);             // TaskSnatchResult
HandlerResult handleTaskRecordConflict(const Call& call, const TaskRecordConflictParams& p);  // the new record
HandlerResult handleTaskGetConflicts(const Call& call, const TaskConflictQueryParams& p);  // list of records, [] when none
HandlerResult handleGetClassificationSnapshot(const Call& call, const ClassificationSnapshotParams& p);  // ClassificationSnapshot

}  // namespace rerev::rpc
