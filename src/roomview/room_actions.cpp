/*
 * Moves each action of one list to the end of another, in order.
 */
#include "roomview/room_actions.h"

namespace rerev::roomview {

void appendActions(std::vector<RoomRuntimeAction>& out, std::vector<RoomRuntimeAction> more) {
  for (auto& action : more) out.push_back(std::move(action));
}

}  // namespace rerev::roomview
