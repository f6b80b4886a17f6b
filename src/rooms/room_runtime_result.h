#pragma once
// What every operation of the room runtime returns: the actions for the host, the
// runtime's counters and, for the snapshot-like operations, its own picture.
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "roomview/room_actions.h"

namespace rerev::rooms {

// The result of every room-runtime operation. `actions` is always written: an
// operation that produced none leaves the list absent, which is written as null.
// `snapshot` is the runtime's own encoded picture, present only for the
// snapshot-like operations.
struct RoomRuntimeResult {
  std::optional<std::vector<roomview::RoomRuntimeAction>> actions;
  std::optional<json::RawJson> snapshot;
  roomview::RoomRuntimeStats stats;
  bool joined = false;
  bool left = false;

  static constexpr auto fields() {
    using R = RoomRuntimeResult;
    return json::Fields{json::field("actions", &R::actions), json::field("snapshot", &R::snapshot, json::kOmitEmpty),
                        json::field("stats", &R::stats), json::field("joined", &R::joined, json::kOmitEmpty),
                        json::field("left", &R::left, json::kOmitEmpty)};
  }
};

// Appends `more` after the result's own actions; appending nothing leaves an absent
// list absent.
void appendActions(RoomRuntimeResult& result, std::vector<roomview::RoomRuntimeAction> more);

}  // namespace rerev::rooms
