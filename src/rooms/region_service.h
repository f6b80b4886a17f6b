#pragma once
// The region service: how region changes held by the debounce buffer and the region
// engine reach the collaboration database and the rooms, and the poll cycle that the
// room-runtime task and "roomPoll" run.
//
// A persisted change goes through the operation log, the region row, the context
// command and the projections, then out as "region_broadcast" or
// "region_clear_broadcast" to its room and "room_projection_invalidated" to the mirror
// rooms of the same repository.
//
// Ownership: the hub owns the service and the three runtimes it works on; the service
// only holds references to them and lives no longer than they do.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "roomview/room_actions.h"
#include "rooms/buffered_region_runtime.h"
#include "rooms/runtime_task.h"

namespace rerev::rooms {

class RoomRuntime;

// The outcome of persisting updates taken out of the buffer: the deliveries made, and on
// failure the error with the updates that were not (wholly) persisted, which the caller
// puts back (BufferedRegionRuntime::restore) or lets go (release).
struct PersistOutcome {
  std::vector<roomview::RoomRuntimeAction> actions;
  std::optional<Error> error;
  std::vector<BufferedRegionUpdate> unpersisted;
};

class RegionService {
 public:
  RegionService(RoomRuntime& rooms, BufferedRegionRuntime& buffer, RegionEngine& engine);
  RegionService(const RegionService&) = delete;
  RegionService& operator=(const RegionService&) = delete;

  // Deliveries leave out the trimmed `excludeClient` when it is not blank, else the
  // update's sender. The updates of one key are written one at a time, in the order they
  // were enqueued, whichever thread took them out: an update that a newer one of its key
  // has overtaken is not written.
  PersistOutcome persistBufferedRegionUpdates(const Context& ctx, const std::string& databaseUrl,
                                              std::vector<BufferedRegionUpdate> updates,
                                              const std::string& excludeClient);
  Result<std::vector<roomview::RoomRuntimeAction>> persistRegionClear(const Context& ctx,
                                                                      const std::string& databaseUrl,
                                                                      const std::string& excludeClient, int64_t nowMs,
                                                                      const std::string& roomKey,
                                                                      const std::string& clientId,
                                                                      const std::string& filePath);
  // `files` are the snapshot's files with blank paths dropped and trimmed duplicates
  // folded (a later file replacing an earlier one), in ascending path order.
  Result<std::vector<roomview::RoomRuntimeAction>> persistClientRegionSnapshot(
      const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
      const std::string& roomKey, const std::string& clientId, const std::vector<RegionSnapshotFile>& files);

  // One poll: the runtime's poll at `nowUnixMs`, then the buffered updates of clients
  // whose transports it closed and the due ones, persisted with `databaseUrl`. On a
  // persistence failure the outcome keeps the work done (the poll's own actions and the
  // deliveries made) beside the error, and the updates not persisted go back into the
  // buffer.
  CycleOutcome pollCycle(const Context& ctx, const std::string& databaseUrl, int64_t nowUnixMs);

  // For tests: runs in every poll cycle after the due updates are taken out of the
  // buffer and before they are written, so a test can make a call land in between. Set
  // before any cycle runs.
  void setFlushTakenHook(std::function<void()> hook) { flushTakenHook_ = std::move(hook); }

 private:
  RoomRuntime& rooms_;
  BufferedRegionRuntime& buffer_;
  RegionEngine& engine_;
  std::function<void()> flushTakenHook_;
  // Held while a buffered update is checked against the write order and written, so no
  // newer update of its key is written in between. Waited for until the call's deadline.
  std::timed_mutex writeMu_;
};

// The context command key of a region update: "region_update:<id>" for an update with
// an id, else the sender, the file and a digest of the update's identity.
std::string regionContextCommandKey(const RegionUpdateRequest& update);
// The smaller of two delays that are 0 or more; -1 when both are negative.
int64_t combineWakeDelays(int64_t a, int64_t b);

}  // namespace rerev::rooms
