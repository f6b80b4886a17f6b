// The user-marker family: per-user marker ranges in the collaboration database.
#include "rpc/family.h"
#include "rpc/handlers_user_markers.h"
#include "rpc/params_user_markers.h"

namespace rerev::rpc {
namespace {

// These rows all name real handlers, so a call that decodes properly reaches marker code and not
// the not-implemented error.
constexpr HandlerEntry kHandlers[] = {
    {"upsertUserMarker", &handleUpsertUserMarker, &makeDecodedParams<UpsertUserMarkerParams>},
    {"listUserMarkers", &handleListUserMarkers, &makeDecodedParams<ListUserMarkersParams>},
    {"deleteUserMarker", &handleDeleteUserMarker, &makeDecodedParams<DeleteUserMarkerParams>},
    {"deleteUserMarkersForRepo", &handleDeleteUserMarkersForRepo, &makeDecodedParams<DeleteUserMarkersForRepoParams>},
    {"pruneUserMarkers", &handlePruneUserMarkers, &makeDecodedParams<PruneUserMarkersParams>},
};

}  // namespace

const Family& userMarkersFamily() {
  // Built once, on the first call, with concurrent first callers waiting for it; later calls share
  // the same object.
  static const Family family("user markers", kHandlers);
  return family;
}

}  // namespace rerev::rpc
