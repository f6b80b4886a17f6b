#include "roomview/room_actions.h"

namespace rerev::roomview {

void appendActions(RoomRuntimeResult& result, std::vector<RoomRuntimeAction> more) {
  if (more.empty()) return;
  if (!result.actions) result.actions.emplace();
  for (auto& action : more) result.actions->push_back(std::move(action));
}

}  // namespace rerev::roomview
