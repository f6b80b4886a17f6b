// The region-store family: regions, projections and realtime conflicts in the
// collaboration database.
#include "rpc/family.h"
#include "rpc/handlers_region_store.h"
#include "rpc/params_region_store.h"

namespace rerev::rpc {
namespace {

// Binds the region-store names to their handlers and param records, and exposes the table as one
// Family. No row is a stub, and all of them read params. Two pairs share a record: `deleteRegion`
// with `markRegionDeleted`, and `deleteClientRegions` with `markClientRegionsDeleted`, so a member
// added for one call of a pair is accepted by the other too. The third column must name the record
// its handler reads, because params may be decoded into it before the handler runs.
constexpr HandlerEntry kHandlers[] = {
    {"upsertRegion", &handleUpsertRegion, &makeDecodedParams<UpsertRegionParams>},
    {"deleteRegion", &handleDeleteRegion, &makeDecodedParams<DeleteRegionParams>},
    {"markRegionDeleted", &handleMarkRegionDeleted, &makeDecodedParams<DeleteRegionParams>},
    {"deleteClientRegions", &handleDeleteClientRegions, &makeDecodedParams<DeleteClientRegionsParams>},
    {"markClientRegionsDeleted", &handleMarkClientRegionsDeleted, &makeDecodedParams<DeleteClientRegionsParams>},
    {"loadClientRegions", &handleLoadClientRegions, &makeDecodedParams<LoadClientRegionsParams>},
    {"loadRoomRegions", &handleLoadRoomRegions, &makeDecodedParams<LoadRoomRegionsParams>},
    {"persistedRoomSummary", &handlePersistedRoomSummary, &makeDecodedParams<PersistedRoomSummaryParams>},
    {"pruneOldRegions", &handlePruneOldRegions, &makeDecodedParams<PruneOldRegionsParams>},
    {"getRoomProjectionDigest", &handleGetRoomProjectionDigest, &makeDecodedParams<GetRoomProjectionDigestParams>},
    {"getFileProjectionDigest", &handleGetFileProjectionDigest, &makeDecodedParams<GetFileProjectionDigestParams>},
    {"loadFileRegionsFromProjection", &handleLoadFileRegionsFromProjection, &makeDecodedParams<LoadFileRegionsFromProjectionParams>},
    {"loadRoomRegionsFromProjection", &handleLoadRoomRegionsFromProjection, &makeDecodedParams<LoadRoomRegionsFromProjectionParams>},
    {"loadRoomRegionsProjectionFirst", &handleLoadRoomRegionsProjectionFirst, &makeDecodedParams<LoadRoomRegionsProjectionFirstParams>},
    {"applyRegionProjectionUpdate", &handleApplyRegionProjectionUpdate, &makeDecodedParams<ApplyRegionProjectionUpdateParams>},
    {"heartbeatContextProjection", &handleHeartbeatContextProjection, &makeDecodedParams<HeartbeatContextProjectionParams>},
    {"upsertClaimProjectionActivity", &handleUpsertClaimProjectionActivity, &makeDecodedParams<UpsertClaimProjectionActivityParams>},
    {"upsertCoordinationProjectionActivity", &handleUpsertCoordinationProjectionActivity, &makeDecodedParams<UpsertCoordinationProjectionActivityParams>},
    {"trackRealtimeConflict", &handleTrackRealtimeConflict, &makeDecodedParams<TrackRealtimeConflictParams>},
    {"getRealtimeConflicts", &handleGetRealtimeConflicts, &makeDecodedParams<GetRealtimeConflictsParams>},
    {"resolveRealtimeConflict", &handleResolveRealtimeConflict, &makeDecodedParams<ResolveRealtimeConflictParams>},
};

}  // namespace

// Being a local static, the Family does not depend on the initialization order of other source
// files: whoever asks first builds it. The table has static storage and constant initialization,
// so it is ready by then and is not rebuilt. The unnamed namespace lets the other family files use
// the name `kHandlers` as well.
const Family& regionStoreFamily() {
  static const Family family("region store", kHandlers);
  return family;
}

}  // namespace rerev::rpc
