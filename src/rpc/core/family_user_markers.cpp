// The user-marker family: per-user marker ranges in the collaboration database.
#include "rpc/core/family.h"
#include "rpc/stores/handlers_user_markers.h"
#include "rpc/stores/params_user_markers.h"

namespace rerev::rpc {
namespace {

// The string is what callers send, independent of the C++ handler name. Here each method has a
// record of its own, so one can change without touching the others.
constexpr HandlerEntry kUserMarkersHandlers[] = {
    route<UpsertUserMarkerParams, &handleUpsertUserMarker>("upsertUserMarker"),
    route<ListUserMarkersParams, &handleListUserMarkers>("listUserMarkers"),
    route<DeleteUserMarkerParams, &handleDeleteUserMarker>("deleteUserMarker"),
    route<DeleteUserMarkersForRepoParams, &handleDeleteUserMarkersForRepo>("deleteUserMarkersForRepo"),
    route<PruneUserMarkersParams, &handlePruneUserMarkers>("pruneUserMarkers"),
};

}  // namespace

const Family& userMarkersFamily() {
  // Constructed once, on the first call; the returned reference stays valid while the program
  // runs.
  static const Family family("user markers", kUserMarkersHandlers);
  return family;
}

}  // namespace rerev::rpc
