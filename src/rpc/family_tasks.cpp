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
    {"getTaskSnapshot", &notImplemented<TaskSnapshotParams>, &makeDecodedParams<TaskSnapshotParams>},
    {"replaceAllTasks", &notImplemented<TaskReplaceAllParams>, &makeDecodedParams<TaskReplaceAllParams>},
    {"taskCreate", &notImplemented<TaskCreateParams>, &makeDecodedParams<TaskCreateParams>},
    {"taskUpdate", &notImplemented<TaskUpdateParams>, &makeDecodedParams<TaskUpdateParams>},
    {"taskDelete", &notImplemented<TaskDeleteParams>, &makeDecodedParams<TaskDeleteParams>},
    {"taskClaim", &notImplemented<TaskLifecycleParams>, &makeDecodedParams<TaskLifecycleParams>},
    {"taskUnclaim", &notImplemented<TaskLifecycleParams>, &makeDecodedParams<TaskLifecycleParams>},
    {"taskStart", &notImplemented<TaskLifecycleParams>, &makeDecodedParams<TaskLifecycleParams>},
    {"taskDeactivate", &notImplemented<TaskLifecycleParams>, &makeDecodedParams<TaskLifecycleParams>},
    {"taskBranchInfo", &notImplemented<TaskBranchInfoParams>, &makeDecodedParams<TaskBranchInfoParams>},
    {"taskSyncPreflight", &notImplemented<TaskSyncParams>, &makeDecodedParams<TaskSyncParams>},
    {"taskSyncExecute", &notImplemented<TaskSyncParams>, &makeDecodedParams<TaskSyncParams>},
    {"taskIntegrate", &notImplemented<TaskIntegrateParams>, &makeDecodedParams<TaskIntegrateParams>},
    {"taskPropagate", &notImplemented<TaskPropagateParams>, &makeDecodedParams<TaskPropagateParams>},
    {"taskSnatch", &notImplemented<TaskSnatchParams>, &makeDecodedParams<TaskSnatchParams>},
    {"taskRecordConflict", &notImplemented<TaskRecordConflictParams>, &makeDecodedParams<TaskRecordConflictParams>},
    {"taskGetConflicts", &notImplemented<TaskConflictQueryParams>, &makeDecodedParams<TaskConflictQueryParams>},
    {"getClassificationSnapshot", &notImplemented<ClassificationSnapshotParams>, &makeDecodedParams<ClassificationSnapshotParams>},
    {"manualPullConflictStart", &notImplemented<ManualPullConflictSessionParams>, &makeDecodedParams<ManualPullConflictSessionParams>},
    {"manualPullConflictGet", &notImplemented<ManualPullConflictSessionParams>, &makeDecodedParams<ManualPullConflictSessionParams>},
    {"manualPullConflictResolveChunk", &notImplemented<ManualPullConflictSessionParams>, &makeDecodedParams<ManualPullConflictSessionParams>},
    {"manualPullConflictFinish", &notImplemented<ManualPullConflictSessionParams>, &makeDecodedParams<ManualPullConflictSessionParams>},
    {"manualPullConflictAbort", &notImplemented<ManualPullConflictSessionParams>, &makeDecodedParams<ManualPullConflictSessionParams>},
    {"getPathPolicyForFile", &notImplemented<GetPathPolicyForFileParams>, &makeDecodedParams<GetPathPolicyForFileParams>},
    {"applyZenkableValueRules", &notImplemented<ApplyZenkableValueRulesParams>, &makeDecodedParams<ApplyZenkableValueRulesParams>},
    {"isWholeFileZenkableStructuredFile", &notImplemented<IsWholeFileZenkableStructuredFileParams>, &makeDecodedParams<IsWholeFileZenkableStructuredFileParams>},
    {"isImplicitWholeFileStructuredSync", &notImplemented<IsImplicitWholeFileStructuredSyncParams>, &makeDecodedParams<IsImplicitWholeFileStructuredSyncParams>},
    {"getStructuredSyncState", &notImplemented<StructuredSyncStateParams>, &makeDecodedParams<StructuredSyncStateParams>},
    {"setStructuredSyncPause", &notImplemented<SetStructuredSyncPauseParams>, &makeDecodedParams<SetStructuredSyncPauseParams>},
    {"claimBinaryReplace", &notImplemented<BinaryReplaceDecisionParams>, &makeDecodedParams<BinaryReplaceDecisionParams>},
    {"resolveBinaryReplaceDecision", &notImplemented<ResolveBinaryReplaceDecisionParams>, &makeDecodedParams<ResolveBinaryReplaceDecisionParams>},
    {"setAutoAdopt", &notImplemented<SetAutoAdoptParams>, &makeDecodedParams<SetAutoAdoptParams>},
    {"setAutoAdoptRange", &notImplemented<SetAutoAdoptRangeParams>, &makeDecodedParams<SetAutoAdoptRangeParams>},
    {"setAutoAdoptFile", &notImplemented<SetAutoAdoptFileParams>, &makeDecodedParams<SetAutoAdoptFileParams>},
    {"pauseAutoAdopt", &notImplemented<PauseAutoAdoptParams>, &makeDecodedParams<PauseAutoAdoptParams>},
    {"planAutoAdopt", &notImplemented<PlanAutoAdoptParams>, &makeDecodedParams<PlanAutoAdoptParams>},
    {"getZenkableState", &notImplemented<GetZenkableStateParams>, &makeDecodedParams<GetZenkableStateParams>},
    {"getAutoAdoptStatus", &notImplemented<GetAutoAdoptStatusParams>, &makeDecodedParams<GetAutoAdoptStatusParams>},
    {"getAutoAdoptFileStatus", &notImplemented<GetAutoAdoptFileStatusParams>, &makeDecodedParams<GetAutoAdoptFileStatusParams>},
    {"isAutoAdoptCoverageSatisfied", &notImplemented<AutoAdoptCoverageParams>, &makeDecodedParams<AutoAdoptCoverageParams>},
    {"addFileLevelAutoAdoptIfMissingBatch", &notImplemented<AddFileLevelAutoAdoptIfMissingBatchParams>, &makeDecodedParams<AddFileLevelAutoAdoptIfMissingBatchParams>},
    {"applyRemoteAutoAdoptUpdate", &notImplemented<ApplyRemoteAutoAdoptUpdateParams>, &makeDecodedParams<ApplyRemoteAutoAdoptUpdateParams>},
    {"mapBetweenBranches", &handleMapBetweenBranches, &makeDecodedParams<MapBetweenBranchesParams>},
    {"mapRangeBetweenBranches", &handleMapRangeBetweenBranches, &makeDecodedParams<MapRangeBetweenBranchesParams>},
    {"getCrossBranchConflicts", &handleGetCrossBranchConflicts, &makeDecodedParams<GetCrossBranchConflictsParams>},
    {"getNonConflictingChanges", &handleGetNonConflictingChanges, &makeDecodedParams<GetNonConflictingChangesParams>},
    {"mapCurrentToBaseline", &handleMapCurrentToBaseline, &makeDecodedParams<MapCurrentToBaselineParams>},
};

}  // namespace

// Gives access to the one Family built from the table above. The first call constructs it and
// later calls return a reference to that same object, so a caller can hold on to the reference
// instead of asking again. Because construction waits for the first call, code that runs during
// the static initialisation of another source file still receives a finished object, whatever
// order the files are initialised in. A namespace-scope Family would lose that guarantee.
const Family& taskFamily() {
  // The language runs this initialiser once even when several threads arrive together: the others
  // wait until construction ends, so no lock is needed here. The array is passed whole, without a
  // row count, so a row added to kHandlers needs no change on this line. The table is constexpr
  // with static storage, which means it is ready before the first call and needs no start-up code
  // of its own.
  static const Family family("tasks", kHandlers);
  // The result refers to a const object with static lifetime, so it does not dangle when the
  // function returns, and callers cannot alter the family through it.
  return family;
}

}  // namespace rerev::rpc
