// The region-store family: regions, projections and realtime conflicts in the
// collaboration database.
#include "rpc/family.h"
#include "rpc/handlers_region_store.h"
#include "rpc/params_region_store.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"upsertRegion", &handleUpsertRegion},
    {"deleteRegion", &handleDeleteRegion},
    {"markRegionDeleted", &handleMarkRegionDeleted},
    {"deleteClientRegions", &handleDeleteClientRegions},
    {"markClientRegionsDeleted", &handleMarkClientRegionsDeleted},
    {"loadClientRegions", &handleLoadClientRegions},
    {"loadRoomRegions", &handleLoadRoomRegions},
    {"persistedRoomSummary", &handlePersistedRoomSummary},
    {"pruneOldRegions", &handlePruneOldRegions},
    {"getRoomProjectionDigest", &handleGetRoomProjectionDigest},
    {"getFileProjectionDigest", &handleGetFileProjectionDigest},
    {"loadFileRegionsFromProjection", &handleLoadFileRegionsFromProjection},
    {"loadRoomRegionsFromProjection", &handleLoadRoomRegionsFromProjection},
    {"loadRoomRegionsProjectionFirst", &handleLoadRoomRegionsProjectionFirst},
    {"applyRegionProjectionUpdate", &handleApplyRegionProjectionUpdate},
    {"heartbeatContextProjection", &handleHeartbeatContextProjection},
    {"upsertClaimProjectionActivity", &handleUpsertClaimProjectionActivity},
    {"upsertCoordinationProjectionActivity", &handleUpsertCoordinationProjectionActivity},
    {"trackRealtimeConflict", &handleTrackRealtimeConflict},
    {"getRealtimeConflicts", &handleGetRealtimeConflicts},
    {"resolveRealtimeConflict", &handleResolveRealtimeConflict},
};

}  // namespace

const Family& regionStoreFamily() {
  static const Family family("region store", kHandlers);
  return family;
}

}  // namespace rerev::rpc
