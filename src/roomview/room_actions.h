#pragma once
// What the room side hands back instead of talking to clients: actions for the host
// to carry out on the connections it holds, with the room runtime's counters. The
// room runtime returns these from every operation (rooms/room_runtime_result.h); the
// room view builds "deliver" actions of the same shape for a joining or asking client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "roomview/delivery_payload.h"

namespace rerev::roomview {

// The kinds of action the host understands.
inline constexpr const char* kActionDeliver = "deliver";
inline constexpr const char* kActionSendPing = "send_ping";
inline constexpr const char* kActionCloseTransport = "close_transport";
inline constexpr const char* kActionRoomDeleted = "room_deleted";

// One thing for the host to do. Every member but `kind` is left out when empty; a
// payload, when present, is a JSON object, shared by the deliveries of one dispatch.
struct RoomRuntimeAction {
  std::string kind;
  std::string clientId;
  std::string transportId;
  std::string roomKey;
  std::string reason;
  DeliveryPayload payload;

  static constexpr auto fields() {
    using R = RoomRuntimeAction;
    return json::Fields{json::field("kind", &R::kind),
                        json::field("clientId", &R::clientId, json::kOmitEmpty),
                        json::field("transportId", &R::transportId, json::kOmitEmpty),
                        json::field("roomKey", &R::roomKey, json::kOmitEmpty),
                        json::field("reason", &R::reason, json::kOmitEmpty),
                        json::field("payload", &R::payload, json::kOmitEmpty)};
  }
};

// The room runtime's counters after an operation. `nextWakeDelayMs` is the time until
// the runtime next needs a poll, -1 when it needs none.
struct RoomRuntimeStats {
  int64_t activeRoomCount = 0;
  int64_t activeSessionCount = 0;
  int64_t pendingDisconnectCleanupTasks = 0;
  int64_t pendingRoomCleanupTasks = 0;
  int64_t disconnectCleanupScheduled = 0;
  int64_t disconnectCleanupCancelled = 0;
  int64_t roomCleanupScheduled = 0;
  int64_t roomCleanupCancelled = 0;
  int64_t nextWakeDelayMs = 0;

  static constexpr auto fields() {
    using R = RoomRuntimeStats;
    return json::Fields{json::field("activeRoomCount", &R::activeRoomCount),
                        json::field("activeSessionCount", &R::activeSessionCount),
                        json::field("pendingDisconnectCleanupTasks", &R::pendingDisconnectCleanupTasks),
                        json::field("pendingRoomCleanupTasks", &R::pendingRoomCleanupTasks),
                        json::field("disconnectCleanupScheduled", &R::disconnectCleanupScheduled),
                        json::field("disconnectCleanupCancelled", &R::disconnectCleanupCancelled),
                        json::field("roomCleanupScheduled", &R::roomCleanupScheduled),
                        json::field("roomCleanupCancelled", &R::roomCleanupCancelled),
                        json::field("nextWakeDelayMs", &R::nextWakeDelayMs)};
  }
};

// Appends `more` after `out`.
void appendActions(std::vector<RoomRuntimeAction>& out, std::vector<RoomRuntimeAction> more);

}  // namespace rerev::roomview
