// The region-store family: regions, projections and realtime conflicts in the
// collaboration database.
#include "rpc/core/family.h"
#include "rpc/stores/handlers_region_store.h"
#include "rpc/stores/params_region_store.h"

namespace rerev::rpc {
namespace {

// Two records serve two routes each: DeleteRegionParams for deleteRegion and markRegionDeleted,
// DeleteClientRegionsParams for deleteClientRegions and markClientRegionsDeleted. A field changed
// in either record therefore changes both of its methods. Every route here decodes params, so a
// call whose params cannot be decoded fails in invokeRoute before its handler runs. For example,
// markRegionDeleted selects the wrapper for DeleteRegionParams, which obtains the record and then
// calls handleMarkRegionDeleted with it.
constexpr HandlerEntry kRegionStoreHandlers[] = {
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
};

}  // namespace

// Asked seventh, after the room family, so a region method listed in both tables would run the
// room version. The returned reference stays valid until static objects are destroyed at exit, and
// entries looked up through it point into the table above, so callers may keep them between
// finding a route and running it.
const Family& regionStoreFamily() {
  static const Family family("region store", kRegionStoreHandlers);
  return family;
}

}  // namespace rerev::rpc
