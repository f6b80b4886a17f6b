#include "roomview/room_actions.h"

namespace rerev::roomview {

void appendActions(RoomRuntimeResult& result, std::vector<RoomRuntimeAction> more) {
  if (more.empty()) return;
  if (!result.actions) result.actions.emplace();
  for (auto& action : more) result.actions->push_back(std::move(action));
}

void appendActions(std::vector<RoomRuntimeAction>& out, std::vector<RoomRuntimeAction> more) {
  for (auto& action : more) out.push_back(std::move(action));
}

}  // namespace rerev::roomview
