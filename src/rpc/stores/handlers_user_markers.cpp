/*
 * Serves the user marker calls: store, list, delete and prune. Each handler goes through
 * withMarkerStore, which opens the region store for the call's database and builds a marker store
 * on its handle, then runs the handler's lambda with it. Single writes answer ok, the bulk deletes
 * answer a count, and the listing answers an object with its rows; store errors end the call
 * unchanged.
 */
#include "rpc/stores/handlers_user_markers.h"

#include "common/propagate.h"
#include "rpc/stores/params_user_markers.h"
#include "rpc/stores/store_answers.h"
#include "rpc/stores/with_store.h"
#include "stores/region_store.h"
#include "stores/user_marker_store.h"

namespace rerev::rpc {
namespace {

// {"rows": [...]}: a user's markers, always a list.
struct RowsAnswer {
  std::vector<stores::UserMarkerRow> rows;
  static constexpr auto fields() { return json::Fields{json::field("rows", &RowsAnswer::rows)}; }
};

// The marker store of a call's database lives on the region store's handle (opening the
// region store makes its tables on SQLite).
template <class P, class F>
HandlerResult withMarkerStore(const Call& call, const P& p, F&& fn) {
  // The marker store is a temporary that lives until fn returns, so a callback must not keep a
  // reference to it. fn gets q, the record withStore passes in, not the outer p.
  return withStore<stores::RegionStore>(call, p, [&](const P& q, const stores::RegionStore& regions) {
    return fn(q, stores::UserMarkerStore(regions.sharedHandle()));
  });
}

// Zero is a success like any other count: removing three markers answers a count of 3, and finding
// none answers 0 rather than an error or null.
HandlerResult deletedOr(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return reply(DeletedAnswer{*r});
}

}  // namespace

HandlerResult handleUpsertUserMarker(const Call& call, const UpsertUserMarkerParams& params) {
  // The return type is spelled out because the lambda leaves either through the macro with an
  // error or with the ok answer; deduction would need both returns to have the same type.
  return withMarkerStore(call, params, [&](const UpsertUserMarkerParams& p, const stores::UserMarkerStore& store) -> HandlerResult {
        stores::UserMarkerRecord record;
        record.userId = p.userId;
        record.repoId = p.repoId;
        record.filePath = p.filePath;
        record.baselineCommit = p.baselineCommit;
        record.sourceBranch = p.sourceBranch;
        // Both range fields go through objectValues here, whereas the region upsert converts only
        // the typed ones.
        record.ranges = objectValues(p.ranges);
        record.rangesWithTypes = objectValues(p.rangesWithTypes);
        record.contentHash = p.contentHash;
        REREV_RETURN_IF_ERROR(store.upsertUserMarker(call.ctx, record));
        return okAnswer();
      });
}

HandlerResult handleListUserMarkers(const Call& call, const ListUserMarkersParams& params) {
  return withMarkerStore(call, params, [&](const ListUserMarkersParams& p, const stores::UserMarkerStore& store) -> HandlerResult {
        REREV_ASSIGN_OR_RETURN(auto rows, store.listUserMarkers(call.ctx, p.userId, p.repoId));
        return reply(RowsAnswer{std::move(rows)});
      });
}

HandlerResult handleDeleteUserMarker(const Call& call, const DeleteUserMarkerParams& params) {
  return withMarkerStore(call, params, [&](const DeleteUserMarkerParams& p, const stores::UserMarkerStore& store) -> HandlerResult {
        REREV_RETURN_IF_ERROR(store.deleteUserMarker(call.ctx, p.userId, p.repoId, p.filePath));
        return okAnswer();
      });
}

HandlerResult handleDeleteUserMarkersForRepo(const Call& call, const DeleteUserMarkersForRepoParams& params) {
  return withMarkerStore(call, params, [&](const DeleteUserMarkersForRepoParams& p, const stores::UserMarkerStore& store) {
        return deletedOr(store.deleteUserMarkersForRepo(call.ctx, p.userId, p.repoId));
      });
}

HandlerResult handlePruneUserMarkers(const Call& call, const PruneUserMarkersParams& params) {
  return withMarkerStore(call, params, [&](const PruneUserMarkersParams& p, const stores::UserMarkerStore& store) {
        // The cutoff is the caller's and is passed on unchanged; no user or repo narrows the
        // prune.
        return deletedOr(store.pruneUserMarkers(call.ctx, p.cutoffMs));
      });
}

}  // namespace rerev::rpc
