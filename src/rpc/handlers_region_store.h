#pragma once
// The handlers of the region-store family: direct access for the host to the region
// store, the projection store and the realtime conflict store on the call's
// `databaseUrl`. Each decodes its record, opens its store (through the process-wide
// handle cache), calls one store operation with the call's context and shapes the
// answer; store errors pass through unchanged.
#include "rpc/handler.h"

namespace rerev::rpc {

// Region store.
HandlerResult handleUpsertRegion(const Call& call);               // {"ok": true}
HandlerResult handleDeleteRegion(const Call& call);               // {"ok": true}
HandlerResult handleMarkRegionDeleted(const Call& call);          // {"ok": true}
HandlerResult handleDeleteClientRegions(const Call& call);        // file paths, or null
HandlerResult handleMarkClientRegionsDeleted(const Call& call);   // file paths, or null
HandlerResult handleLoadClientRegions(const Call& call);          // ClientRegion list, or null
HandlerResult handleLoadRoomRegions(const Call& call);            // RegionBroadcast list, or null
HandlerResult handlePersistedRoomSummary(const Call& call);       // room key -> RoomSummary
HandlerResult handlePruneOldRegions(const Call& call);            // {"ok": true}

// Projection store.
HandlerResult handleGetRoomProjectionDigest(const Call& call);         // RoomDigest, or null
HandlerResult handleGetFileProjectionDigest(const Call& call);         // FileDigest, or null
HandlerResult handleLoadFileRegionsFromProjection(const Call& call);   // entry list, or null
HandlerResult handleLoadRoomRegionsFromProjection(const Call& call);   // entry list, or null
HandlerResult handleLoadRoomRegionsProjectionFirst(const Call& call);  // ProjectionReadResult
HandlerResult handleApplyRegionProjectionUpdate(const Call& call);     // ApplyResult
HandlerResult handleHeartbeatContextProjection(const Call& call);      // {"ok": true}
HandlerResult handleUpsertClaimProjectionActivity(const Call& call);   // ApplyResult
HandlerResult handleUpsertCoordinationProjectionActivity(const Call& call);  // ApplyResult

// Realtime conflict store.
HandlerResult handleTrackRealtimeConflict(const Call& call);    // the conflict id, a bare integer
HandlerResult handleGetRealtimeConflicts(const Call& call);     // RealtimeConflict list, or null
HandlerResult handleResolveRealtimeConflict(const Call& call);  // {"ok": true}

}  // namespace rerev::rpc
