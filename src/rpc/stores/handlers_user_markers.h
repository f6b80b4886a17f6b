#pragma once
// The user-marker handlers, over the per-user marker ranges kept beside
// the region store on the call's `databaseUrl`.
#include "rpc/core/handler.h"
#include "rpc/stores/params_user_markers.h"

namespace rerev::rpc {

HandlerResult handleUpsertUserMarker(const Call& call, const UpsertUserMarkerParams& p);          // {"ok": true}
HandlerResult handleListUserMarkers(const Call& call, const ListUserMarkersParams& p);           // {"rows": [...]}, [] when none
HandlerResult handleDeleteUserMarker(const Call& call, const DeleteUserMarkerParams& p);          // {"ok": true}
HandlerResult handleDeleteUserMarkersForRepo(const Call& call, const DeleteUserMarkersForRepoParams& p);  // {"deleted": n}
HandlerResult handlePruneUserMarkers(const Call& call, const PruneUserMarkersParams& p);          // {"deleted": n}

}  // namespace rerev::rpc
