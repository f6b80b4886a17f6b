#pragma once
// How a persisted region change reaches the database and the rooms: the operation log,
// the region row, the context command and the projections, then the "region_broadcast"
// or "region_clear_broadcast" to the room and "room_projection_invalidated" to the
// mirror rooms of the same repository.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "roomview/room_actions.h"
#include "rooms/buffered_region_runtime.h"

namespace rerev::hub {
class Hub;
}

namespace rerev::rpc {

// Author tag, repository name and branch of "<author>:<repo>:<branch>"; three empty
// texts for anything else.
struct RoomKeyParts {
  std::string authorTag;
  std::string repoName;
  std::string sourceBranch;
};
RoomKeyParts parseRoomKey(const std::string& roomKey);

// The rooms of the same repository that see a change of `roomKey` (main, master and
// task rooms see each other; an implementation room sends to every other room).
std::vector<std::string> activeMirrorRoomKeys(hub::Hub& hub, const std::string& roomKey);
// The client's user name, else the first 8 bytes of its id.
std::string resolveAuthorDisplayName(hub::Hub& hub, const std::string& clientId);
// Typed ranges as the eleven-key objects rooms and rows carry.
std::vector<json::Value> rangeTypesToMaps(const std::vector<mapping::RangeWithChangeType>& ranges);
json::Value buildBroadcastPayloadMap(const std::optional<rooms::RegionBroadcastPayload>& payload, int64_t version,
                                     hub::Hub& hub, const rooms::RegionUpdateRequest& update);
json::Value buildProjectionInvalidationPayload(const std::string& sourceRoomKey, const std::string& mirrorRoomKey,
                                               const std::string& filePath, int64_t version, int64_t timestamp);
// Leaves out the trimmed `excludeClient` when it is not blank, else the sender.
std::vector<roomview::RoomRuntimeAction> dispatchRegionPayload(hub::Hub& hub, const std::string& roomKey,
                                                     const std::string& senderClientId, const json::Value& payload,
                                                     const std::string& excludeClient);
std::string regionContextCommandKey(const rooms::RegionUpdateRequest& update);
// The smaller of two delays that are 0 or more; -1 when both are negative.
int64_t combineWakeDelays(int64_t a, int64_t b);

// The outcome of persisting updates taken out of the buffer: the deliveries made, and on
// failure the error with the updates that were not (wholly) persisted, so the caller
// can put them back.
struct PersistOutcome {
  std::vector<roomview::RoomRuntimeAction> actions;
  std::optional<Error> error;
  std::vector<rooms::BufferedRegionUpdate> unpersisted;
};

PersistOutcome persistBufferedRegionUpdates(const Context& ctx, hub::Hub& hub, const std::string& databaseUrl,
                                            std::vector<rooms::BufferedRegionUpdate> updates,
                                            const std::string& excludeClient);
Result<std::vector<roomview::RoomRuntimeAction>> persistRegionClear(const Context& ctx, hub::Hub& hub,
                                                          const std::string& databaseUrl,
                                                          const std::string& excludeClient, int64_t nowMs,
                                                          const std::string& roomKey, const std::string& clientId,
                                                          const std::string& filePath);
// `files` are the snapshot's files with blank paths dropped and trimmed duplicates
// folded (a later file replacing an earlier one), in ascending path order.
Result<std::vector<roomview::RoomRuntimeAction>> persistClientRegionSnapshot(const Context& ctx, hub::Hub& hub,
                                                                   const std::string& databaseUrl,
                                                                   const std::string& excludeClient, int64_t nowMs,
                                                                   const std::string& roomKey,
                                                                   const std::string& clientId,
                                                                   const std::vector<rooms::RegionSnapshotFile>& files);

}  // namespace rerev::rpc
