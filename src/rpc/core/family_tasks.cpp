// The task family: the task store and lifecycle, pulls, integration, conflicts, the
// manual pull conflict session, sync policy, zenkable files and auto-adopt, and the
// line mapping between branches and back to a baseline.
#include "rpc/core/family.h"
#include "rpc/mapping/handlers_cross_branch.h"
#include "rpc/merge/handlers_manual_pull.h"
#include "rpc/core/params_tasks.h"
#include "rpc/tasks/handlers_tasks.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    route<TaskSnapshotParams, &handleGetTaskSnapshot>("getTaskSnapshot"),
    route<TaskReplaceAllParams, &handleReplaceAllTasks>("replaceAllTasks"),
    route<TaskCreateParams, &handleTaskCreate>("taskCreate"),
    route<TaskUpdateParams, &handleTaskUpdate>("taskUpdate"),
    route<TaskDeleteParams, &handleTaskDelete>("taskDelete"),
    route<TaskLifecycleParams, &handleTaskClaim>("taskClaim"),
    route<TaskLifecycleParams, &handleTaskUnclaim>("taskUnclaim"),
    route<TaskLifecycleParams, &handleTaskStart>("taskStart"),
    route<TaskLifecycleParams, &handleTaskDeactivate>("taskDeactivate"),
    route<TaskBranchInfoParams, &handleTaskBranchInfo>("taskBranchInfo"),
    stub<TaskSyncParams>("taskSyncPreflight"),
    stub<TaskSyncParams>("taskSyncExecute"),
    stub<TaskIntegrateParams>("taskIntegrate"),
    stub<TaskPropagateParams>("taskPropagate"),
    stub<TaskSnatchParams>("taskSnatch"),
    route<TaskRecordConflictParams, &handleTaskRecordConflict>("taskRecordConflict"),
    route<TaskConflictQueryParams, &handleTaskGetConflicts>("taskGetConflicts"),
    route<ClassificationSnapshotParams, &handleGetClassificationSnapshot>("getClassificationSnapshot"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictStart>("manualPullConflictStart"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictGet>("manualPullConflictGet"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictResolveChunk>("manualPullConflictResolveChunk"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictFinish>("manualPullConflictFinish"),
    route<ManualPullConflictSessionParams, &handleManualPullConflictAbort>("manualPullConflictAbort"),
    stub<GetPathPolicyForFileParams>("getPathPolicyForFile"),
    stub<ApplyZenkableValueRulesParams>("applyZenkableValueRules"),
    stub<IsWholeFileZenkableStructuredFileParams>("isWholeFileZenkableStructuredFile"),
    stub<IsImplicitWholeFileStructuredSyncParams>("isImplicitWholeFileStructuredSync"),
    stub<StructuredSyncStateParams>("getStructuredSyncState"),
    stub<SetStructuredSyncPauseParams>("setStructuredSyncPause"),
    stub<BinaryReplaceDecisionParams>("claimBinaryReplace"),
    stub<ResolveBinaryReplaceDecisionParams>("resolveBinaryReplaceDecision"),
    stub<SetAutoAdoptParams>("setAutoAdopt"),
    stub<SetAutoAdoptRangeParams>("setAutoAdoptRange"),
    stub<SetAutoAdoptFileParams>("setAutoAdoptFile"),
    stub<PauseAutoAdoptParams>("pauseAutoAdopt"),
    stub<PlanAutoAdoptParams>("planAutoAdopt"),
    stub<GetZenkableStateParams>("getZenkableState"),
    stub<GetAutoAdoptStatusParams>("getAutoAdoptStatus"),
    stub<GetAutoAdoptFileStatusParams>("getAutoAdoptFileStatus"),
    stub<AutoAdoptCoverageParams>("isAutoAdoptCoverageSatisfied"),
    stub<AddFileLevelAutoAdoptIfMissingBatchParams>("addFileLevelAutoAdoptIfMissingBatch"),
    stub<ApplyRemoteAutoAdoptUpdateParams>("applyRemoteAutoAdoptUpdate"),
    route<MapBetweenBranchesParams, &handleMapBetweenBranches>("mapBetweenBranches"),
    route<MapRangeBetweenBranchesParams, &handleMapRangeBetweenBranches>("mapRangeBetweenBranches"),
    route<GetCrossBranchConflictsParams, &handleGetCrossBranchConflicts>("getCrossBranchConflicts"),
    route<GetNonConflictingChangesParams, &handleGetNonConflictingChanges>("getNonConflictingChanges"),
    route<MapCurrentToBaselineParams, &handleMapCurrentToBaseline>("mapCurrentToBaseline"),
};

}  // namespace

const Family& taskFamily() {
  static const Family family("tasks", kHandlers);
  return family;
}

}  // namespace rerev::rpc
