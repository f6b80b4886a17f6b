/*
 * Moves further actions behind a result's own, in order, creating the list only when one is
 * needed.
 */
#include "rooms/room_runtime_result.h"

namespace rerev::rooms {

void appendActions(RoomRuntimeResult& result, std::vector<roomview::RoomRuntimeAction> more) {
  if (more.empty()) return;
  if (!result.actions) result.actions.emplace();
  for (auto& action : more) result.actions->push_back(std::move(action));
}

}  // namespace rerev::rooms
