#pragma once
// The region-store handlers: direct access for the host to the region store, the
// projection store and the realtime conflict store on the call's `databaseUrl`. Each
// decodes its record, opens its store (through the process-wide handle cache), calls one
// store operation with the call's context and shapes the answer; store errors pass
// through unchanged.
#include "rpc/core/handler.h"
#include "rpc/stores/params_region_store.h"

namespace rerev::rpc {

// Region store.
HandlerResult handleUpsertRegion(const Call& call, const UpsertRegionParams& p);               // {"ok": true}
HandlerResult handleDeleteRegion(const Call& call, const DeleteRegionParams& p);               // {"ok": true}
HandlerResult handleMarkRegionDeleted(const Call& call, const DeleteRegionParams& p);          // {"ok": true}
HandlerResult handleDeleteClientRegions(const Call& call, const DeleteClientRegionsParams& p);        // file paths, or null
HandlerResult handleMarkClientRegionsDeleted(const Call& call, const DeleteClientRegionsParams& p);   // file paths, or null
HandlerResult handleLoadClientRegions(const Call& call, const LoadClientRegionsParams& p);          // ClientRegion list, or null
HandlerResult handleLoadRoomRegions(const Call& call, const LoadRoomRegionsParams& p);            // RegionBroadcast list, or null
HandlerResult handlePersistedRoomSummary(const Call& call, const PersistedRoomSummaryParams& p);       // room key -> RoomSummary
HandlerResult handlePruneOldRegions(const Call& call, const PruneOldRegionsParams& p);            // {"ok": true}

// Projection store.
HandlerResult handleGetRoomProjectionDigest(const Call& call, const GetRoomProjectionDigestParams& p);         // RoomDigest, or null
HandlerResult handleGetFileProjectionDigest(const Call& call, const GetFileProjectionDigestParams& p);         // FileDigest, or null
HandlerResult handleLoadFileRegionsFromProjection(const Call& call, const LoadFileRegionsFromProjectionParams& p);   // entry list, or null
HandlerResult handleLoadRoomRegionsFromProjection(const Call& call, const LoadRoomRegionsFromProjectionParams& p);   // entry list, or null
HandlerResult handleLoadRoomRegionsProjectionFirst(const Call& call, const LoadRoomRegionsProjectionFirstParams& p);  // ProjectionReadResult
HandlerResult handleApplyRegionProjectionUpdate(const Call& call, const ApplyRegionProjectionUpdateParams& p);     // ApplyResult
HandlerResult handleHeartbeatContextProjection(const Call& call, const HeartbeatContextProjectionParams& p);      // {"ok": true}
HandlerResult handleUpsertClaimProjectionActivity(const Call& call, const UpsertClaimProjectionActivityParams& p);   // ApplyResult
HandlerResult handleUpsertCoordinationProjectionActivity(const Call& call, const UpsertCoordinationProjectionActivityParams& p);  // ApplyResult

// Realtime conflict store.
HandlerResult handleTrackRealtimeConflict(const Call& call, const TrackRealtimeConflictParams& p);    // the conflict id, a bare integer
HandlerResult handleGetRealtimeConflicts(const Call& call, const GetRealtimeConflictsParams& p);     // RealtimeConflict list, or null
HandlerResult handleResolveRealtimeConflict(const Call& call, const ResolveRealtimeConflictParams& p);  // {"ok": true}

}  // namespace rerev::rpc
