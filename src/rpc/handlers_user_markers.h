#pragma once
// The handlers of the user-marker family, over the per-user marker ranges kept beside
// the region store on the call's `databaseUrl`.
#include "rpc/handler.h"

namespace rerev::rpc {

HandlerResult handleUpsertUserMarker(const Call& call);          // {"ok": true}
HandlerResult handleListUserMarkers(const Call& call);           // {"rows": [...]}, [] when none
HandlerResult handleDeleteUserMarker(const Call& call);          // {"ok": true}
HandlerResult handleDeleteUserMarkersForRepo(const Call& call);  // {"deleted": n}
HandlerResult handlePruneUserMarkers(const Call& call);          // {"deleted": n}

}  // namespace rerev::rpc
