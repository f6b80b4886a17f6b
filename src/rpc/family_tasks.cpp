// The task family: the task store and lifecycle, pulls, integration, conflicts, the
// manual pull conflict session, sync policy, zenkable files and auto-adopt, and the
// line mapping between branches and back to a baseline.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/handlers_cross_branch.h"
#include "rpc/params_tasks.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"getTaskSnapshot", &notImplemented<TaskSnapshotParams>},
    {"replaceAllTasks", &notImplemented<TaskReplaceAllParams>},
    {"taskCreate", &notImplemented<TaskCreateParams>},
    {"taskUpdate", &notImplemented<TaskUpdateParams>},
    {"taskDelete", &notImplemented<TaskDeleteParams>},
    {"taskClaim", &notImplemented<TaskLifecycleParams>},
    {"taskUnclaim", &notImplemented<TaskLifecycleParams>},
    {"taskStart", &notImplemented<TaskLifecycleParams>},
    {"taskDeactivate", &notImplemented<TaskLifecycleParams>},
    {"taskBranchInfo", &notImplemented<TaskBranchInfoParams>},
    {"taskSyncPreflight", &notImplemented<TaskSyncParams>},
    {"taskSyncExecute", &notImplemented<TaskSyncParams>},
    {"taskIntegrate", &notImplemented<TaskIntegrateParams>},
    {"taskPropagate", &notImplemented<TaskPropagateParams>},
    {"taskSnatch", &notImplemented<TaskSnatchParams>},
    {"taskRecordConflict", &notImplemented<TaskRecordConflictParams>},
    {"taskGetConflicts", &notImplemented<TaskConflictQueryParams>},
    {"getClassificationSnapshot", &notImplemented<ClassificationSnapshotParams>},
    {"manualPullConflictStart", &notImplemented<ManualPullConflictSessionParams>},
    {"manualPullConflictGet", &notImplemented<ManualPullConflictSessionParams>},
    {"manualPullConflictResolveChunk", &notImplemented<ManualPullConflictSessionParams>},
    {"manualPullConflictFinish", &notImplemented<ManualPullConflictSessionParams>},
    {"manualPullConflictAbort", &notImplemented<ManualPullConflictSessionParams>},
    {"getPathPolicyForFile", &notImplemented<GetPathPolicyForFileParams>},
    {"applyZenkableValueRules", &notImplemented<ApplyZenkableValueRulesParams>},
    {"isWholeFileZenkableStructuredFile", &notImplemented<IsWholeFileZenkableStructuredFileParams>},
    {"isImplicitWholeFileStructuredSync", &notImplemented<IsImplicitWholeFileStructuredSyncParams>},
    {"getStructuredSyncState", &notImplemented<StructuredSyncStateParams>},
    {"setStructuredSyncPause", &notImplemented<SetStructuredSyncPauseParams>},
    {"claimBinaryReplace", &notImplemented<BinaryReplaceDecisionParams>},
    {"resolveBinaryReplaceDecision", &notImplemented<ResolveBinaryReplaceDecisionParams>},
    {"setAutoAdopt", &notImplemented<SetAutoAdoptParams>},
    {"setAutoAdoptRange", &notImplemented<SetAutoAdoptRangeParams>},
    {"setAutoAdoptFile", &notImplemented<SetAutoAdoptFileParams>},
    {"pauseAutoAdopt", &notImplemented<PauseAutoAdoptParams>},
    {"planAutoAdopt", &notImplemented<PlanAutoAdoptParams>},
    {"getZenkableState", &notImplemented<GetZenkableStateParams>},
    {"getAutoAdoptStatus", &notImplemented<GetAutoAdoptStatusParams>},
    {"getAutoAdoptFileStatus", &notImplemented<GetAutoAdoptFileStatusParams>},
    {"isAutoAdoptCoverageSatisfied", &notImplemented<AutoAdoptCoverageParams>},
    {"addFileLevelAutoAdoptIfMissingBatch", &notImplemented<AddFileLevelAutoAdoptIfMissingBatchParams>},
    {"applyRemoteAutoAdoptUpdate", &notImplemented<ApplyRemoteAutoAdoptUpdateParams>},
    {"mapBetweenBranches", &handleMapBetweenBranches},
    {"mapRangeBetweenBranches", &handleMapRangeBetweenBranches},
    {"getCrossBranchConflicts", &handleGetCrossBranchConflicts},
    {"getNonConflictingChanges", &handleGetNonConflictingChanges},
    {"mapCurrentToBaseline", &handleMapCurrentToBaseline},
};

}  // namespace

const Family& taskFamily() {
  static const Family family("tasks", kHandlers);
  return family;
}

}  // namespace rerev::rpc
