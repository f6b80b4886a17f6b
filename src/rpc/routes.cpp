/*
 * Ties method names to parameter types and handlers in one constant table, and carries a named
 * request to its handler. Lookups go through a hash index built from the table, which accepts both
 * the namespaced name and the plain handler name of a row. A request takes two steps: resolveRoute
 * turns the name into a Route, then dispatchRoute turns that Route, with the parameters, into a
 * handler call or an error. Resolving never fails by itself; a name without a row is kept as a
 * Route with a null row, and the error is made only at dispatch.
 */
#include "rpc/routes.h"

#include <fmt/format.h>

#include <unordered_map>

#include "rpc/agent/handlers_agent.h"
#include "rpc/ci/handlers_ci.h"
#include "rpc/dif/handlers_dif.h"
#include "rpc/explorer/handlers_explorer.h"
#include "rpc/explorer/params_explorer.h"
#include "rpc/mapping/handlers_cross_branch.h"
#include "rpc/mapping/handlers_render_core.h"
#include "rpc/mapping/params_cross_branch.h"
#include "rpc/mapping/params_render_core.h"
#include "rpc/markers/handlers_markers.h"
#include "rpc/merge/handlers_analyze_merge.h"
#include "rpc/merge/handlers_manual_pull.h"
#include "rpc/merge/handlers_merge.h"
#include "rpc/merge/params_manual_pull.h"
#include "rpc/rooms/handlers_regions.h"
#include "rpc/rooms/handlers_rooms.h"
#include "rpc/rooms/params_rooms.h"
#include "rpc/roomview/handlers_room_view.h"
#include "rpc/semantic/handlers_semantic.h"
#include "rpc/stores/handlers_region_store.h"
#include "rpc/stores/handlers_user_markers.h"
#include "rpc/stores/params_region_store.h"
#include "rpc/stores/params_user_markers.h"
#include "rpc/tasks/handlers_tasks.h"

namespace rerev::rpc {
namespace {

// Rows with a namespaced name come first, by namespace, in the order the health answer
// lists each namespace's names; then the rows reached by their handler name only, by
// area. A handler name has at most one namespaced name.
constexpr RouteRow kRoutes[] = {
    // ---- tasks.* ----
    {"tasks.getSnapshot", route<TaskSnapshotParams, &handleGetTaskSnapshot>("getTaskSnapshot")},
    {"tasks.replaceAll", routeTaking<TaskReplaceAllParams, &handleReplaceAllTasks>("replaceAllTasks")},
    {"tasks.create", route<TaskCreateParams, &handleTaskCreate>("taskCreate")},
    {"tasks.update", route<TaskUpdateParams, &handleTaskUpdate>("taskUpdate")},
    {"tasks.delete", route<TaskDeleteParams, &handleTaskDelete>("taskDelete")},
    {"tasks.claim", route<TaskLifecycleParams, &handleTaskClaim>("taskClaim")},
    {"tasks.unclaim", route<TaskLifecycleParams, &handleTaskUnclaim>("taskUnclaim")},
    {"tasks.start", route<TaskLifecycleParams, &handleTaskStart>("taskStart")},
    {"tasks.deactivate", route<TaskLifecycleParams, &handleTaskDeactivate>("taskDeactivate")},
    {"tasks.syncPreflight", route<TaskSyncParams, &handleTaskSyncPreflight>("taskSyncPreflight")},
    {"tasks.syncExecute", route<TaskSyncParams, &handleTaskSyncExecute>("taskSyncExecute")},
    {"tasks.manualPullConflictStart", route<ManualPullConflictSessionParams, &handleManualPullConflictStart>("manualPullConflictStart")},
    {"tasks.manualPullConflictGet", route<ManualPullConflictSessionParams, &handleManualPullConflictGet>("manualPullConflictGet")},
    {"tasks.manualPullConflictResolveChunk", route<ManualPullConflictSessionParams, &handleManualPullConflictResolveChunk>("manualPullConflictResolveChunk")},
    {"tasks.manualPullConflictFinish", route<ManualPullConflictSessionParams, &handleManualPullConflictFinish>("manualPullConflictFinish")},
    {"tasks.manualPullConflictAbort", route<ManualPullConflictSessionParams, &handleManualPullConflictAbort>("manualPullConflictAbort")},
    {"tasks.integrate", route<TaskIntegrateParams, &handleTaskIntegrate>("taskIntegrate")},
    {"tasks.propagate", route<TaskPropagateParams, &handleTaskPropagate>("taskPropagate")},
    {"tasks.snatch", route<TaskSnatchParams, &handleTaskSnatch>("taskSnatch")},
    {"tasks.getClassificationSnapshot", route<ClassificationSnapshotParams, &handleGetClassificationSnapshot>("getClassificationSnapshot")},

    // ---- render.* ----
    {"render.getDiffHunks", route<GetDiffHunksParams, &handleGetDiffHunks>("getDiffHunks")},
    {"render.getRanges", route<GetRangesParams, &handleGetRanges>("getRanges")},
    {"render.getRangesWithTypes", route<GetRangesWithTypesParams, &handleGetRangesWithTypes>("getRangesWithTypes")},
    {"render.mapBaselineLine", route<MapBaselineLineParams, &handleMapBaselineLine>("mapBaselineLine")},
    {"render.mapBaselineRanges", route<MapBaselineRangesParams, &handleMapBaselineRanges>("mapBaselineRanges")},
    {"render.mapBaselineLines", route<MapBaselineLinesParams, &handleMapBaselineLines>("mapBaselineLines")},
    {"render.mapLinesBetweenBranches", route<MapBetweenBranchesParams, &handleMapBetweenBranches>("mapBetweenBranches")},
    {"render.mapRangeBetweenBranches", route<MapRangeBetweenBranchesParams, &handleMapRangeBetweenBranches>("mapRangeBetweenBranches")},
    {"render.getStashMarkers", route<GetStashMarkersParams, &handleGetStashMarkers>("getStashMarkers")},
    {"render.refreshStashMarkerContainers", route<RefreshStashMarkerContainersParams, &handleRefreshStashMarkerContainers>("refreshStashMarkerContainers")},
    {"render.getRenderableRemoteMarkers", route<GetRenderableRemoteMarkersParams, &handleGetRenderableRemoteMarkers>("getRenderableRemoteMarkers")},
    {"render.getRenderableStashMarkers", route<GetRenderableStashMarkersParams, &handleGetRenderableStashMarkers>("getRenderableStashMarkers")},
    {"render.getMarkerActionsAtLine", route<GetMarkerActionsAtLineParams, &handleGetMarkerActionsAtLine>("getMarkerActionsAtLine")},
    {"render.getKnowledgeNodeTip", route<GetKnowledgeNodeTipParams, &handleGetKnowledgeNodeTip>("getKnowledgeNodeTip")},
    {"render.listExplorerDirectory", route<ListExplorerDirectoryParams, &handleListExplorerDirectory>("listExplorerDirectory")},
    {"render.statExplorerPath", route<StatExplorerPathParams, &handleStatExplorerPath>("statExplorerPath")},
    {"render.invalidateExplorerPath", route<InvalidateExplorerPathParams, &handleInvalidateExplorerPath>("invalidateExplorerPath")},
    {"render.filterRepoFilePaths", route<FilterRepoFilePathsParams, &handleFilterRepoFilePaths>("filterRepoFilePaths")},
    {"render.recordPathMove", route<RecordPathMoveParams, &handleRecordPathMove>("recordPathMove")},
    {"render.clearFile", route<ClearFileParams, &handleClearFile>("clearFile")},
    {"render.clearDiffCacheForFile", route<ClearDiffCacheForFileParams, &handleClearDiffCacheForFile>("clearDiffCacheForFile")},
    {"render.clearAll", routeNoParams<&handleClearAll>("clearAll")},
    {"render.hasChangedWithRanges", route<HasChangedWithRangesParams, &handleHasChangedWithRanges>("hasChangedWithRanges")},
    {"render.noteSent", route<NoteSentParams, &handleNoteSent>("noteSent")},

    // ---- git.* ----
    {"git.analyzeMerge", route<AnalyzeMergeParams, &handleAnalyzeMerge>("analyzeMerge")},
    {"git.getPathPolicyForFile", route<GetPathPolicyForFileParams, &handleGetPathPolicyForFile>("getPathPolicyForFile")},
    {"git.applyZenkableValueRules", route<ApplyZenkableValueRulesParams, &handleApplyZenkableValueRules>("applyZenkableValueRules")},
    {"git.isWholeFileZenkableStructuredFile", route<IsWholeFileZenkableStructuredFileParams, &handleIsWholeFileZenkableStructuredFile>("isWholeFileZenkableStructuredFile")},
    {"git.isImplicitWholeFileStructuredSync", route<IsImplicitWholeFileStructuredSyncParams, &handleIsImplicitWholeFileStructuredSync>("isImplicitWholeFileStructuredSync")},
    {"git.getStructuredSyncState", route<StructuredSyncStateParams, &handleGetStructuredSyncState>("getStructuredSyncState")},
    {"git.setStructuredSyncPause", route<SetStructuredSyncPauseParams, &handleSetStructuredSyncPause>("setStructuredSyncPause")},
    {"git.claimBinaryReplace", route<BinaryReplaceDecisionParams, &handleClaimBinaryReplace>("claimBinaryReplace")},
    {"git.resolveBinaryReplaceDecision", route<ResolveBinaryReplaceDecisionParams, &handleResolveBinaryReplaceDecision>("resolveBinaryReplaceDecision")},

    // ---- runtime.* ----
    {"runtime.bootstrap", route<RuntimeBootstrapParams, &handleRuntimeBootstrap>("runtimeBootstrap")},

    // ---- dif.* ----
    {"dif.open", route<DifOpenParams, &handleDifOpen>("difOpen")},
    {"dif.events", route<DifEventsParams, &handleDifEvents>("difEvents")},
    {"dif.active", route<DifActiveParams, &handleDifActive>("difActive")},

    // ---- projections.* ----
    {"projections.file", route<ProjectionQueryParams, &handleProjectionsFile>("projectionsFile")},
    {"projections.symbol", route<ProjectionQueryParams, &handleProjectionsSymbol>("projectionsSymbol")},
    {"projections.repo", route<ProjectionQueryParams, &handleProjectionsRepo>("projectionsRepo")},
    {"projections.handoffs", route<ProjectionQueryParams, &handleProjectionsHandoffs>("projectionsHandoffs")},

    // ---- retrieval.* ----
    {"retrieval.resolve", route<RetrievalResolveParams, &handleRetrievalResolve>("retrievalResolve")},

    // ---- reads.* ----
    {"reads.escalate", route<ReadEscalationParams, &handleReadsEscalate>("readsEscalate")},

    // ---- semantic.* ----
    {"semantic.analyze", route<SemanticAnalysisInput, &handleSemanticAnalyze>("semanticAnalyze")},
    {"semantic.preflight", route<SemanticPreflightParams, &handleSemanticPreflight>("semanticPreflight")},
    {"semantic.status", routeNoParams<&handleSemanticStatus>("semanticStatus")},
    {"semantic.conflicts", routeNoParams<&handleSemanticConflicts>("semanticConflicts")},
    {"semantic.knowledgeTree", routeNoParams<&handleSemanticKnowledgeTree>("semanticKnowledgeTree")},
    {"semantic.exportKnowledgeTree", route<SemanticExportKnowledgeTreeParams, &handleSemanticExportKnowledgeTree>("semanticExportKnowledgeTree")},

    // ---- zenk.* ----
    {"zenk.collectContext", route<ZenkCollectContextParams, &handleZenkCollectContext>("zenkCollectContext")},
    {"zenk.registerSession", route<ZenkRegisterSessionParams, &handleZenkRegisterSession>("zenkRegisterSession")},
    {"zenk.preflight", route<ZenkPrepareTurnParams, &handleZenkPreflight>("zenkPreflight")},
    {"zenk.persistPromptTurn", route<ZenkPersistPromptTurnParams, &handleZenkPersistPromptTurn>("zenkPersistPromptTurn")},
    {"zenk.listPromptTurns", route<ZenkListPromptTurnsParams, &handleZenkListPromptTurns>("zenkListPromptTurns")},
    {"zenk.claimRegion", route<ZenkClaimRegionParams, &handleZenkClaimRegion>("zenkClaimRegion")},
    {"zenk.releaseRegion", route<ZenkReleaseRegionParams, &handleZenkReleaseRegion>("zenkReleaseRegion")},
    {"zenk.scorecard", route<ZenkBuildScorecardParams, &handleZenkScorecard>("zenkScorecard")},

    // ---- ci.* ----
    {"ci.workflowDiscover", route<CiDiscoverWorkflowsParams, &handleCiWorkflowDiscover>("ciWorkflowDiscover")},
    {"ci.workflowSave", route<CiSaveWorkflowParams, &handleCiWorkflowSave>("ciWorkflowSave")},
    {"ci.workflowRender", route<CiRenderWorkflowParams, &handleCiWorkflowRender>("ciWorkflowRender")},
    {"ci.workflowDelete", route<CiDeleteWorkflowParams, &handleCiWorkflowDelete>("ciWorkflowDelete")},
    {"ci.runList", route<CiRequestContext, &handleCiRunList>("ciRunList")},
    {"ci.runReport", route<CiRunReportPayload, &handleCiRunReport>("ciRunReport")},
    {"ci.runDelete", route<CiRequestContext, &handleCiRunDelete>("ciRunDelete")},

    // ---- handler names only: render core ----
    route<GenerateLineUuidsParams, &handleGenerateLineUuids>("generateLineUuids"),
    route<ResolveLineUuidsParams, &handleResolveLineUuids>("resolveLineUuids"),
    route<GetLineUuidsForRangeParams, &handleGetLineUuidsForRange>("getLineUuidsForRange"),

    // ---- handler names only: render markers ----
    route<ClearStashMarkerContainerParams, &handleClearStashMarkerContainer>("clearStashMarkerContainer"),
    route<PruneStashMarkerContainersParams, &handlePruneStashMarkerContainers>("pruneStashMarkerContainers"),

    // ---- handler names only: tasks ----
    route<TaskBranchInfoParams, &handleTaskBranchInfo>("taskBranchInfo"),
    route<TaskRecordConflictParams, &handleTaskRecordConflict>("taskRecordConflict"),
    route<TaskConflictQueryParams, &handleTaskGetConflicts>("taskGetConflicts"),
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
    route<GetCrossBranchConflictsParams, &handleGetCrossBranchConflicts>("getCrossBranchConflicts"),
    route<GetNonConflictingChangesParams, &handleGetNonConflictingChanges>("getNonConflictingChanges"),
    route<MapCurrentToBaselineParams, &handleMapCurrentToBaseline>("mapCurrentToBaseline"),

    // ---- handler names only: rooms ----
    route<RoomJoinParams, &handleRoomJoin>("roomJoin"),
    route<RoomLeaveParams, &handleRoomLeave>("roomLeave"),
    route<RoomPollParams, &handleRoomPoll>("roomPoll"),
    route<RoomRuntimeTouchParams, &handleRoomTouch>("roomTouch"),
    route<RoomRuntimeTouchParams, &handleRoomRecordMessage>("roomRecordMessage"),
    route<RoomRuntimeTouchParams, &handleRoomRecordPing>("roomRecordPing"),
    route<RoomRuntimeTouchParams, &handleRoomRecordPong>("roomRecordPong"),
    route<RoomRuntimeDispatchParams, &handleRoomDispatch>("roomDispatch"),
    route<RoomRuntimeDisconnectCleanupParams, &handleRoomScheduleDisconnectCleanup>("roomScheduleDisconnectCleanup"),
    route<RoomCancelDisconnectCleanupParams, &handleRoomCancelDisconnectCleanup>("roomCancelDisconnectCleanup"),
    route<RoomRuntimeRoomCleanupParams, &handleRoomScheduleCleanup>("roomScheduleCleanup"),
    route<RoomCancelCleanupParams, &handleRoomCancelCleanup>("roomCancelCleanup"),
    routeNoParams<&handleRoomSnapshot>("roomSnapshot"),
    routeNoParams<&handleRoomDebugSnapshot>("roomDebugSnapshot"),
    routeNoParams<&handleRoomReset>("roomReset"),
    route<RoomRuntimeRepoRoomsParams, &handleRoomListRepoRooms>("roomListRepoRooms"),
    route<RoomRuntimeClientSessionParams, &handleRoomGetClientSession>("roomGetClientSession"),
    route<RoomRuntimeBackplaneParams, &handleRoomStartBackplane>("roomStartBackplane"),
    routeNoParams<&handleRoomStopBackplane>("roomStopBackplane"),
    route<RoomCatchUpParams, &handleRoomCatchUp>("roomCatchUp"),
    route<RoomSnapshotRequestParams, &handleRoomActiveRegionsSnapshot>("roomActiveRegionsSnapshot"),
    route<RoomSnapshotRequestParams, &handleRoomMarkerSyncSnapshot>("roomMarkerSyncSnapshot"),
    routeTaking<RoomEnqueueRegionUpdateParams, &handleRoomEnqueueRegionUpdate>("roomEnqueueRegionUpdate"),
    route<RoomClearRegionParams, &handleRoomClearRegion>("roomClearRegion"),
    route<RoomReplaceClientRegionSnapshotParams, &handleRoomReplaceClientRegionSnapshot>("roomReplaceClientRegionSnapshot"),
    route<RoomFlushBufferedRegionsParams, &handleRoomFlushBufferedRegions>("roomFlushBufferedRegions"),
    route<RegionUpdateRequest, &handleApplyRegionUpdate>("applyRegionUpdate"),
    route<RegionClearRequest, &handleClearRegionState>("clearRegionState"),
    route<RegionWarningResolutionRequest, &handleResolveRegionWarnings>("resolveRegionWarnings"),
    route<ReplaceClientRegionSnapshotRequest, &handleReplaceClientRegionSnapshot>("replaceClientRegionSnapshot"),
    route<roomview::Params, &handleLoadRoomView>("loadRoomView"),
    route<roomview::Params, &handleGetRoomViewDigest>("getRoomViewDigest"),

    // ---- handler names only: region store ----
    route<UpsertRegionParams, &handleUpsertRegion>("upsertRegion"),
    route<DeleteRegionParams, &handleDeleteRegion>("deleteRegion"),
    route<DeleteRegionParams, &handleMarkRegionDeleted>("markRegionDeleted"),
    route<DeleteClientRegionsParams, &handleDeleteClientRegions>("deleteClientRegions"),
    route<DeleteClientRegionsParams, &handleMarkClientRegionsDeleted>("markClientRegionsDeleted"),
    route<LoadClientRegionsParams, &handleLoadClientRegions>("loadClientRegions"),
    route<LoadRoomRegionsParams, &handleLoadRoomRegions>("loadRoomRegions"),
    route<PersistedRoomSummaryParams, &handlePersistedRoomSummary>("persistedRoomSummary"),
    route<PruneOldRegionsParams, &handlePruneOldRegions>("pruneOldRegions"),
    route<GetRoomProjectionDigestParams, &handleGetRoomProjectionDigest>("getRoomProjectionDigest"),
    route<GetFileProjectionDigestParams, &handleGetFileProjectionDigest>("getFileProjectionDigest"),
    route<LoadFileRegionsFromProjectionParams, &handleLoadFileRegionsFromProjection>("loadFileRegionsFromProjection"),
    route<LoadRoomRegionsFromProjectionParams, &handleLoadRoomRegionsFromProjection>("loadRoomRegionsFromProjection"),
    route<LoadRoomRegionsProjectionFirstParams, &handleLoadRoomRegionsProjectionFirst>("loadRoomRegionsProjectionFirst"),
    route<ApplyRegionProjectionUpdateParams, &handleApplyRegionProjectionUpdate>("applyRegionProjectionUpdate"),
    route<HeartbeatContextProjectionParams, &handleHeartbeatContextProjection>("heartbeatContextProjection"),
    route<UpsertClaimProjectionActivityParams, &handleUpsertClaimProjectionActivity>("upsertClaimProjectionActivity"),
    route<UpsertCoordinationProjectionActivityParams, &handleUpsertCoordinationProjectionActivity>("upsertCoordinationProjectionActivity"),
    route<TrackRealtimeConflictParams, &handleTrackRealtimeConflict>("trackRealtimeConflict"),
    route<GetRealtimeConflictsParams, &handleGetRealtimeConflicts>("getRealtimeConflicts"),
    route<ResolveRealtimeConflictParams, &handleResolveRealtimeConflict>("resolveRealtimeConflict"),

    // ---- handler names only: user markers ----
    route<UpsertUserMarkerParams, &handleUpsertUserMarker>("upsertUserMarker"),
    route<ListUserMarkersParams, &handleListUserMarkers>("listUserMarkers"),
    route<DeleteUserMarkerParams, &handleDeleteUserMarker>("deleteUserMarker"),
    route<DeleteUserMarkersForRepoParams, &handleDeleteUserMarkersForRepo>("deleteUserMarkersForRepo"),
    route<PruneUserMarkersParams, &handlePruneUserMarkers>("pruneUserMarkers"),
};

// Namespaced names hold a dot and handler names none, so one map holds both.
const std::unordered_map<std::string_view, const RouteRow*>& routeIndex() {
  // Built once, before any request is read, and only read afterwards: no lock.
  static const auto kIndex = [] {
    // The keys are views and the values are pointers, so the index owns neither names nor rows.
    // That holds because kRoutes has static storage and its names are string literals, both of
    // which live as long as the program. A name assembled at run time could not be used as a key
    // here unless its text lived equally long.
    std::unordered_map<std::string_view, const RouteRow*> index;
    // A row adds at most two keys, its namespaced name and its handler name, so room for three per
    // row is more than enough and the map does not rehash while it fills. With 10 rows the reserve
    // is 30 and at most 20 entries go in.
    index.reserve(std::size(kRoutes) * 3);
    // The row must be bound by reference, since its address is stored: a loop variable taken by
    // value would leave each entry pointing at a copy that is gone after the iteration.
    for (const RouteRow& row : kRoutes) {
      // Rows listed by handler name only have an empty method. Without this test the first of
      // them, generateLineUuids, would claim the empty key, and a request with an empty name would
      // then run that handler instead of missing. Note that emplace keeps an existing entry: if
      // two rows carried the same name, the earlier row would win and the later one would be
      // dropped without any error, so a new row needs a name that is not yet in the table.
      if (!row.method.empty()) index.emplace(row.method, &row);
      // Every row gets this key, also one that has a namespaced name. The row for
      // "tasks.getSnapshot" is thus stored a second time under "getTaskSnapshot", with both
      // entries pointing at the same row. The plain names share the map with the dotted ones, so a
      // handler name with a dot in it could collide with a namespaced name and would also blur the
      // test in resolveRoute.
      index.emplace(row.route.handlerName, &row);
    }
    // Handing the map out of the lambda leaves the stored pointers valid, as they point into
    // kRoutes and not into the map.
    return index;
  }();
  // A reference to the function's static map, so callers share one index and a lookup copies
  // nothing. C++ guarantees that the initialiser above runs once even when two threads arrive here
  // together.
  return kIndex;
}

}  // namespace

// Gives the whole table in its written order, without copying or owning it; the span stays valid
// for the life of the program. The rows known by handler name only are included and have an empty
// method, so a caller that lists namespaced names has to skip those. Reordering the table changes
// what such a caller shows, though it does not affect lookups. Calling this does not build the
// index.
std::span<const RouteRow> routeRows() { return kRoutes; }

// Finds a row by either of its names: "tasks.create" and "taskCreate" return the same pointer. The
// match is exact and case-sensitive, so "Tasks.create" or a name with a trailing space finds
// nothing. The result is null on a miss, and otherwise points into the constant table, so the
// caller must not free it and may keep it.
const RouteRow* findRoute(std::string_view name) {
  // This is the one place that asks for the index, so the first findRoute call is what builds it.
  // Having it ready before requests are read therefore takes an early lookup, directly or through
  // resolveRoute.
  const auto& index = routeIndex();
  auto it = index.find(name);
  // The end test has to precede the use of it->second, because a missed find gives an iterator
  // that must not be dereferenced.
  return it == index.end() ? nullptr : it->second;
}

// Sorts a name into three cases. "tasks.create" is in the table and gives kHandler with its row
// and parameter entry. "nope" is not in it and has no dot, so it gives kHandler with a null row.
// "tasks.nope" is not in it but has a dot, so the Route comes back with its default values. The
// last two cases end in different errors at dispatch, which is why they are kept apart here rather
// than both being reported as a plain miss.
Route resolveRoute(std::string_view method) {
  Route route;
  const RouteRow* row = findRoute(method);
  // Both halves of the test are needed. A dotted name that has a row must go on to be filled in,
  // and an undotted name without a row must still be marked as a handler name. Only a dotted miss
  // leaves here, before kind is touched.
  if (row == nullptr && method.find('.') != std::string_view::npos) return route;
  // Set before it is known whether there is a row, so kHandler alone does not promise one. Code
  // that receives a Route has to check row for null before it reads through it.
  route.kind = Route::Kind::kHandler;
  route.row = row;
  // The parameter entry lives inside the row, so it can be copied only when there is one; for an
  // undotted miss route.params keeps its default.
  if (row != nullptr) route.params = row->route.params;
  return route;
}

// Makes the error for an undotted name that has no row. The name goes into the text as it was
// received: "nope" gives "unknown method: nope". The formatted message is a string of its own, so
// it does not depend on the request buffer behind the view.
Error unknownMethodError(std::string_view handlerName) {
  return Error(fmt::format("unknown method: {}", handlerName));
}

// Runs the handler of a route that resolveRoute has prepared. The name is not looked up again:
// `method` serves only for the error texts, and the route alone decides which handler runs. Both
// must therefore come from the same request, or an error would name the wrong method. The
// parameters arrive by value, so this call has its own Params object, which lives until the
// handler has returned.
HandlerResult dispatchRoute(const Context& ctx, hub::Hub& hub, std::string_view method, const Route& route,
                            Params params) {
  // Has to come before the Call is built, since that reads the handler name through row. A null
  // row covers both kinds of miss, and kind then tells them apart.
  if (route.row == nullptr) {
    // A dotted miss such as "tasks.nope" is answered as not implemented, while "nope" passes this
    // test and gets the unknown-method error below. The kind was settled in resolveRoute, so the
    // dot is not searched for a second time.
    if (route.kind == Route::Kind::kUnknown) return std::unexpected(notImplementedError(method));
    return std::unexpected(unknownMethodError(method));
  }
  // The Call is given the row's handler name, not the name the client sent. A request for
  // "tasks.create" and one for "taskCreate" thus look the same to the handler, which sees
  // "taskCreate" both times; code that compares or records the call's name has to expect the plain
  // form.
  const Call call{ctx, hub, route.row->route.handlerName, params};
  // The handler's result goes back unchanged, be it a reply or an error. Nothing is caught here
  // either, so an exception thrown in a handler passes on to the caller of dispatchRoute.
  return route.row->route.handler(call);
}

}  // namespace rerev::rpc
