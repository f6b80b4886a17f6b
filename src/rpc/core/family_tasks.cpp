// The task family: the task store and lifecycle, pulls, integration, conflicts, the
// manual pull conflict session, sync policy, zenkable files and auto-adopt, and the
// line mapping between branches and back to a baseline.
#include "rpc/core/family.h"
#include "rpc/mapping/handlers_cross_branch.h"
#include "rpc/merge/handlers_manual_pull.h"
#include "rpc/merge/handlers_merge.h"
#include "rpc/core/params_tasks.h"
#include "rpc/tasks/handlers_tasks.h"

namespace rerev::rpc {
namespace {

// Each entry ties a method name to the record its params decode into and the handler that receives
// it. Several records are shared: TaskLifecycleParams serves claim, unclaim, start and deactivate,
// TaskSyncParams serves both preflight and execute, and ManualPullConflictSessionParams serves the
// five session calls. A field changed for one method therefore changes the params of its siblings,
// and the record type cannot say which fields a given method needs. Only replaceAllTasks uses
// routeTaking: its handler owns the decoded record and can move a large task list out of it, where
// the other handlers read theirs through a const reference.
constexpr HandlerEntry kTasksHandlers[] = {
    route<TaskSnapshotParams, &handleGetTaskSnapshot>("getTaskSnapshot"),
    routeTaking<TaskReplaceAllParams, &handleReplaceAllTasks>("replaceAllTasks"),
    route<TaskCreateParams, &handleTaskCreate>("taskCreate"),
    route<TaskUpdateParams, &handleTaskUpdate>("taskUpdate"),
    route<TaskDeleteParams, &handleTaskDelete>("taskDelete"),
    route<TaskLifecycleParams, &handleTaskClaim>("taskClaim"),
    route<TaskLifecycleParams, &handleTaskUnclaim>("taskUnclaim"),
    route<TaskLifecycleParams, &handleTaskStart>("taskStart"),
    route<TaskLifecycleParams, &handleTaskDeactivate>("taskDeactivate"),
    route<TaskBranchInfoParams, &handleTaskBranchInfo>("taskBranchInfo"),
    route<TaskSyncParams, &handleTaskSyncPreflight>("taskSyncPreflight"),
    route<TaskSyncParams, &handleTaskSyncExecute>("taskSyncExecute"),
    route<TaskIntegrateParams, &handleTaskIntegrate>("taskIntegrate"),
    route<TaskPropagateParams, &handleTaskPropagate>("taskPropagate"),
    route<TaskSnatchParams, &handleTaskSnatch>("taskSnatch"),
    route<TaskRecordConflictParams, &handleTaskRecordConflict>("taskRecordConflict"),
    route<TaskConflictQueryParams, &handleTaskGetConflicts>("taskGetConflicts"),
    route<ClassificationSnapshotParams, &handleGetClassificationSnapshot>("getClassificationSnapshot"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictStart>("manualPullConflictStart"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictGet>("manualPullConflictGet"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictResolveChunk>("manualPullConflictResolveChunk"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictFinish>("manualPullConflictFinish"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictAbort>("manualPullConflictAbort"),
    route<GetPathPolicyForFileParams, &handleGetPathPolicyForFile>("getPathPolicyForFile"),
    route<ApplyZenkableValueRulesParams, &handleApplyZenkableValueRules>("applyZenkableValueRules"),
    route<IsWholeFileZenkableStructuredFileParams, &handleIsWholeFileZenkableStructuredFile>("isWholeFileZenkableStructuredFile"),
    route<IsImplicitWholeFileStructuredSyncParams, &handleIsImplicitWholeFileStructuredSync>("isImplicitWholeFileStructuredSync"),
    route<StructuredSyncStateParams, &handleGetStructuredSyncState>("getStructuredSyncState"),
    route<SetStructuredSyncPauseParams, &handleSetStructuredSyncPause>("setStructuredSyncPause"),
    route<BinaryReplaceDecisionParams, &handleClaimBinaryReplace>("claimBinaryReplace"),
    route<ResolveBinaryReplaceDecisionParams, &handleResolveBinaryReplaceDecision>("resolveBinaryReplaceDecision"),
    route<SetAutoAdoptParams, &handleSetAutoAdopt>("setAutoAdopt"),
    route<SetAutoAdoptRangeParams, &handleSetAutoAdoptRange>("setAutoAdoptRange"),
    route<SetAutoAdoptFileParams, &handleSetAutoAdoptFile>("setAutoAdoptFile"),
    route<PauseAutoAdoptParams, &handlePauseAutoAdopt>("pauseAutoAdopt"),
    route<PlanAutoAdoptParams, &handlePlanAutoAdopt>("planAutoAdopt"),
    route<GetZenkableStateParams, &handleGetZenkableState>("getZenkableState"),
    route<GetAutoAdoptStatusParams, &handleGetAutoAdoptStatus>("getAutoAdoptStatus"),
    route<GetAutoAdoptFileStatusParams, &handleGetAutoAdoptFileStatus>("getAutoAdoptFileStatus"),
    route<AutoAdoptCoverageParams, &handleIsAutoAdoptCoverageSatisfied>("isAutoAdoptCoverageSatisfied"),
    route<AddFileLevelAutoAdoptIfMissingBatchParams, &handleAddFileLevelAutoAdoptIfMissingBatch>("addFileLevelAutoAdoptIfMissingBatch"),
    route<ApplyRemoteAutoAdoptUpdateParams, &handleApplyRemoteAutoAdoptUpdate>("applyRemoteAutoAdoptUpdate"),
    route<MapBetweenBranchesParams, &handleMapBetweenBranches>("mapBetweenBranches"),
    route<MapRangeBetweenBranchesParams, &handleMapRangeBetweenBranches>("mapRangeBetweenBranches"),
    route<GetCrossBranchConflictsParams, &handleGetCrossBranchConflicts>("getCrossBranchConflicts"),
    route<GetNonConflictingChangesParams, &handleGetNonConflictingChanges>("getNonConflictingChanges"),
    route<MapCurrentToBaselineParams, &handleMapCurrentToBaseline>("mapCurrentToBaseline"),
};

}  // namespace

// The table has internal linkage, so other source files reach these routes through this function.
// Adding a task method takes a new entry in the table plus the includes that declare its record
// and handler; nothing here changes. Renaming an entry's string changes the name callers must
// send, while renaming the C++ handler does not.
const Family& taskFamily() {
  // A function-local static is constructed on first use, so a caller that runs during the start-up
  // of another source file still gets a finished Family. The table it is given is constexpr and
  // thus ready before any dynamic initialisation.
  static const Family family("tasks", kTasksHandlers);
  return family;
}

}  // namespace rerev::rpc
