/*
 * Turns each region, projection and realtime conflict call into one store operation and shapes its
 * outcome as a reply. Every handler goes through withStore, which takes the store type as its
 * template argument and hands the record and the opened store to a lambda; the lambda makes the
 * store call and gives the result to one of four local helpers. These share one rule: a failure is
 * passed on as it is, and only a success is shaped.
 */
#include "rpc/stores/handlers_region_store.h"

#include "rpc/stores/params_region_store.h"
#include "rpc/stores/store_answers.h"
#include "rpc/stores/with_store.h"
#include "stores/projection_store.h"
#include "stores/realtime_conflict_store.h"
#include "stores/region_store.h"

namespace rerev::rpc {
namespace {

// For operations that succeed without a value, so success becomes the fixed ok answer. The error
// is copied, not moved, since the status arrives by const reference.
HandlerResult okOr(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return okAnswer();
}

// A vector has no absent state, so the null a caller may see stands for an empty list: two rows
// give a list of two, none gives null. The parameter matches only a Result of a vector, so an
// optional list can't be passed here by mistake.
template <class T>
HandlerResult listOrNullOr(const Result<std::vector<T>>& r) {
  if (!r) return std::unexpected(r.error());
  return listOrNull(*r);
}

// For lookups that may find nothing, which the store reports with an empty optional. That is a
// success and becomes null, while an error still fails the call; merging the two would hide a
// failed read behind a missing row.
template <class T>
HandlerResult valueOrNullOr(const Result<std::optional<T>>& r) {
  if (!r) return std::unexpected(r.error());
  return valueOrNull(*r);
}

// Takes any T, so it would also compile for a vector or an optional, but the null shaping of the
// two helpers above would then be skipped. Use it where a success always has a value to send.
template <class T>
HandlerResult valueOr(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return reply(*r);
}

}  // namespace

// ---- region store ----

HandlerResult handleUpsertRegion(const Call& call, const UpsertRegionParams& params) {
  // The lambda reads p, the record withStore passes in, rather than the outer params. It captures
  // by reference, so it has to finish before the handler returns.
  return withStore<stores::RegionStore>(call, params, [&](const UpsertRegionParams& p, const stores::RegionStore& store) {
    stores::RegionRecord record;
    record.repoId = p.repoId;
    record.roomKey = p.roomKey;
    record.clientId = p.clientId;
    record.filePath = p.filePath;
    record.ranges = p.ranges;
    record.updatedAt = p.updatedAt;
    record.sourceBranch = p.sourceBranch;
    record.taskId = p.taskId;
    record.taskName = p.taskName;
    record.subtaskId = p.subtaskId;
    record.subtaskName = p.subtaskName;
    record.authorDisplayName = p.authorDisplayName;
    record.implementationId = p.implementationId;
    record.content = p.content;
    // Unlike ranges, which is copied as it stands, the typed ranges go through objectValues first.
    // Fields are copied by hand, so one added to the parameters but not here keeps the record's
    // default, and the compiler won't point it out.
    record.rangesWithTypes = objectValues(p.rangesWithTypes);
    return okOr(store.upsertRegion(call.ctx, record));
  });
}

HandlerResult handleDeleteRegion(const Call& call, const DeleteRegionParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const DeleteRegionParams& p, const stores::RegionStore& store) {
    // The store takes room, client, file and then repo, while the upsert record is filled starting
    // with the repo. Check the order when editing, since swapped arguments of one type would still
    // compile.
    return okOr(store.deleteRegion(call.ctx, p.roomKey, p.clientId, p.filePath, p.repoId));
  });
}

HandlerResult handleMarkRegionDeleted(const Call& call, const DeleteRegionParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const DeleteRegionParams& p, const stores::RegionStore& store) {
    return okOr(store.markRegionDeleted(call.ctx, p.roomKey, p.clientId, p.filePath, p.repoId));
  });
}

HandlerResult handleDeleteClientRegions(const Call& call, const DeleteClientRegionsParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const DeleteClientRegionsParams& p, const stores::RegionStore& store) {
        return listOrNullOr(store.deleteClientRegions(call.ctx, p.roomKey, p.clientId, p.repoId));
      });
}

HandlerResult handleMarkClientRegionsDeleted(const Call& call, const DeleteClientRegionsParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const DeleteClientRegionsParams& p, const stores::RegionStore& store) {
        return listOrNullOr(store.markClientRegionsDeleted(call.ctx, p.roomKey, p.clientId, p.repoId));
      });
}

HandlerResult handleLoadClientRegions(const Call& call, const LoadClientRegionsParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const LoadClientRegionsParams& p, const stores::RegionStore& store) {
        // The room load below fills the same query type. Each handler sets just the filters it
        // offers; here excludeClient and minUpdatedAt stay at their defaults.
        stores::RegionQuery query;
        query.repoId = p.repoId;
        query.roomKey = p.roomKey;
        query.clientId = p.clientId;
        query.taskId = p.taskId;
        return listOrNullOr(store.loadClientRegions(call.ctx, query));
      });
}

HandlerResult handleLoadRoomRegions(const Call& call, const LoadRoomRegionsParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const LoadRoomRegionsParams& p, const stores::RegionStore& store) {
    stores::RegionQuery query;
    query.repoId = p.repoId;
    query.roomKey = p.roomKey;
    query.excludeClient = p.excludeClient;
    query.minUpdatedAt = p.minUpdatedAt;
    query.taskId = p.taskId;
    return listOrNullOr(store.loadRoomRegions(call.ctx, query));
  });
}

HandlerResult handlePersistedRoomSummary(const Call& call, const PersistedRoomSummaryParams& params) {
  // The record is unnamed because none of its fields narrows the summary; withStore still needs it
  // to open the store.
  return withStore<stores::RegionStore>(call, params, [&](const PersistedRoomSummaryParams&, const stores::RegionStore& store) {
        return valueOr(store.persistedRoomSummary(call.ctx));
      });
}

HandlerResult handlePruneOldRegions(const Call& call, const PruneOldRegionsParams& params) {
  return withStore<stores::RegionStore>(call, params, [&](const PruneOldRegionsParams& p, const stores::RegionStore& store) {
    return okOr(store.pruneOld(call.ctx, p.cutoffUpdatedAt));
  });
}

// ---- projection store ----

HandlerResult handleGetRoomProjectionDigest(const Call& call, const GetRoomProjectionDigestParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const GetRoomProjectionDigestParams& p, const stores::ProjectionStore& store) {
        return valueOrNullOr(store.getRoomProjectionDigest(call.ctx, p.roomKey, p.repoId, p.taskId));
      });
}

HandlerResult handleGetFileProjectionDigest(const Call& call, const GetFileProjectionDigestParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const GetFileProjectionDigestParams& p, const stores::ProjectionStore& store) {
        return valueOrNullOr(store.getFileProjectionDigest(call.ctx, p.roomKey, p.filePath, p.repoId, p.taskId));
      });
}

HandlerResult handleLoadFileRegionsFromProjection(const Call& call, const LoadFileRegionsFromProjectionParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const LoadFileRegionsFromProjectionParams& p, const stores::ProjectionStore& store) {
        // The store returns an optional here, not a bare list as the room load below does, so no
        // list and an empty list are still distinct when they reach the helper.
        return valueOrNullOr(
            store.loadFileRegionsFromProjection(call.ctx, p.roomKey, p.filePath, p.repoId, p.taskId));
      });
}

HandlerResult handleLoadRoomRegionsFromProjection(const Call& call, const LoadRoomRegionsFromProjectionParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const LoadRoomRegionsFromProjectionParams& p, const stores::ProjectionStore& store) {
        return listOrNullOr(
            store.loadRoomRegionsFromProjection(call.ctx, p.roomKey, p.repoId, p.taskId, p.excludeClient));
      });
}

HandlerResult handleLoadRoomRegionsProjectionFirst(const Call& call, const LoadRoomRegionsProjectionFirstParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const LoadRoomRegionsProjectionFirstParams& p, const stores::ProjectionStore& store) {
        return valueOr(store.loadRoomRegionsProjectionFirst(call.ctx, p.roomKey, p.repoId, p.taskId,
                                                            p.excludeClient, p.minUpdatedAt));
      });
}

HandlerResult handleApplyRegionProjectionUpdate(const Call& call, const ApplyRegionProjectionUpdateParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const ApplyRegionProjectionUpdateParams& p, const stores::ProjectionStore& store) {
        // The store gets the value inside the payload wrapper, and kRequest tells it that this
        // payload came in with a call. expectedVersion is handed on as sent; no version is
        // compared here.
        return valueOr(store.applyRegionProjectionUpdate(call.ctx, p.repoId, p.roomKey, p.filePath,
                                                         p.expectedVersion, p.payload.value,
                                                         stores::PayloadOrigin::kRequest));
      });
}

HandlerResult handleHeartbeatContextProjection(const Call& call, const HeartbeatContextProjectionParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const HeartbeatContextProjectionParams& p, const stores::ProjectionStore& store) {
        return okOr(store.heartbeatContextProjection(call.ctx, p.roomKey, p.repoId, p.taskId));
      });
}

HandlerResult handleUpsertClaimProjectionActivity(const Call& call, const UpsertClaimProjectionActivityParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const UpsertClaimProjectionActivityParams& p, const stores::ProjectionStore& store) {
        return valueOr(store.upsertClaimProjectionActivity(call.ctx, p.repoId, p.roomKey, p.filePath,
                                                           p.commandEventType, p.payload.value));
      });
}

HandlerResult handleUpsertCoordinationProjectionActivity(const Call& call, const UpsertCoordinationProjectionActivityParams& params) {
  return withStore<stores::ProjectionStore>(call, params, [&](const UpsertCoordinationProjectionActivityParams& p, const stores::ProjectionStore& store) {
        // No file path is passed, unlike the claim activity above.
        return valueOr(store.upsertCoordinationProjectionActivity(call.ctx, p.repoId, p.roomKey,
                                                                  p.commandEventType, p.payload.value));
      });
}

// ---- realtime conflict store ----

HandlerResult handleTrackRealtimeConflict(const Call& call, const TrackRealtimeConflictParams& params) {
  return withStore<stores::RealtimeConflictStore>(call, params, [&](const TrackRealtimeConflictParams& p, const stores::RealtimeConflictStore& store) {
        // The id is the whole reply, so id 42 is answered as 42 with no object around it.
        return valueOr(store.trackRealtimeConflict(call.ctx, p.conflict));
      });
}

HandlerResult handleGetRealtimeConflicts(const Call& call, const GetRealtimeConflictsParams& params) {
  return withStore<stores::RealtimeConflictStore>(call, params, [&](const GetRealtimeConflictsParams& p, const stores::RealtimeConflictStore& store) {
        // resolved and limit reach the store as the caller sent them; no default or upper bound is
        // added here.
        return listOrNullOr(
            store.getRealtimeConflicts(call.ctx, p.repoId, p.roomKey, p.filePath, p.resolved, p.limit));
      });
}

HandlerResult handleResolveRealtimeConflict(const Call& call, const ResolveRealtimeConflictParams& params) {
  return withStore<stores::RealtimeConflictStore>(call, params, [&](const ResolveRealtimeConflictParams& p, const stores::RealtimeConflictStore& store) {
        return okOr(store.resolveRealtimeConflict(call.ctx, p.conflictId));
      });
}

}  // namespace rerev::rpc
