#pragma once
// The region service: the region operations of the rooms (an update, a clear, a client's
// snapshot, a flush, a leave) over the debounce buffer and the region engine, how the
// changes they hold reach the collaboration database and the rooms, and the poll cycle
// that the room-runtime task and "roomPoll" run.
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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/record.h"
#include "roomview/room_actions.h"
#include "rooms/buffered_region_runtime.h"
#include "rooms/region_records.h"
#include "rooms/room_requests.h"
#include "rooms/room_runtime_result.h"
#include "rooms/runtime_task.h"

namespace rerev::stores {
class ActiveEntryMemo;
}  // namespace rerev::stores

namespace rerev::rooms {

class RoomRuntime;
struct RegionStores;
struct DeferredProjections;

// What the buffer still held when the daemon ends, and how much of it was written.
struct HeldUpdatesFlush {
  size_t held = 0;
  size_t unwritten = 0;  // not written: `status` says why
  Status status;
};

// What an update answers: whether the engine had it already, the warnings it changed,
// the deliveries of what was persisted and the runtime's statistics.
struct RegionUpdateAnswer {
  bool duplicate = false;
  std::vector<RegionWarningTransition> warningTransitions;
  std::vector<roomview::RoomRuntimeAction> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = RegionUpdateAnswer;
    return json::Fields{json::field("duplicate", &R::duplicate),
                        json::field("warningTransitions", &R::warningTransitions), json::field("actions", &R::actions),
                        json::field("stats", &R::stats)};
  }
};

struct RegionClearAnswer {
  std::vector<RegionWarningTransition> warningTransitions;
  std::vector<roomview::RoomRuntimeAction> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = RegionClearAnswer;
    return json::Fields{json::field("warningTransitions", &R::warningTransitions), json::field("actions", &R::actions),
                        json::field("stats", &R::stats)};
  }
};

// What a snapshot and a flush answer.
struct RegionActionsAnswer {
  std::vector<roomview::RoomRuntimeAction> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = RegionActionsAnswer;
    return json::Fields{json::field("actions", &R::actions), json::field("stats", &R::stats)};
  }
};

// Each operation stamps the request with the engine's time, works on the buffer and the
// engine, persists with `databaseUrl` (a held update with the database its own call
// named, `databaseUrl` only when that named none) and answers the deliveries made with the runtime's
// statistics, the buffer's next wake-up folded into them. Deliveries leave out the
// trimmed `excludeClient` when it is not blank, else the change's sender. The updates of
// one buffer key are written one at a time, in the order they were enqueued, whichever
// thread took them out: an update that a newer one of its key has overtaken is not
// written.
class RegionService {
 public:
  RegionService(RoomRuntime& rooms, BufferedRegionRuntime& buffer, RegionEngine& engine);
  RegionService(const RegionService&) = delete;
  RegionService& operator=(const RegionService&) = delete;

  // Applies the update and holds it in the buffer; an acknowledged one is persisted at
  // once, and when that fails it is answered with the error and not kept.
  Result<RegionUpdateAnswer> enqueueRegionUpdate(const Context& ctx, const std::string& databaseUrl,
                                                 const std::string& excludeClient, bool ackRequired,
                                                 RegionUpdateRequest update);
  // Drops what the buffer holds for the file, clears it in the engine and persists the
  // clear.
  Result<RegionClearAnswer> clearRegion(const Context& ctx, const std::string& databaseUrl,
                                        const std::string& excludeClient, const RegionClearRequest& clear);
  // The client's regions in the room become the snapshot's files: every file is checked
  // before anything changes; the files it no longer has are cleared.
  Result<RegionActionsAnswer> replaceClientSnapshot(const Context& ctx, const std::string& databaseUrl,
                                                    const std::string& excludeClient,
                                                    const ReplaceClientRegionSnapshotRequest& snapshot);
  // Persists the buffered update of one file when room, client and file are all given,
  // else the client's updates when the client is given, else the due ones. Deliveries
  // leave out the client. What could not be persisted waits in the buffer for the next
  // flush or cycle.
  Result<RegionActionsAnswer> flush(const Context& ctx, const std::string& databaseUrl, const std::string& roomKey,
                                    const std::string& clientId, const std::string& filePath, int64_t nowMs);
  // The daemon ends: every update the buffer holds, due or not, is persisted to its own
  // database (`databaseUrl` for one whose call named none) before `ctx` ends. Nothing is broadcast, since the rooms end
  // with the process, and what could not be written is let go (and counted).
  HeldUpdatesFlush flushHeld(const Context& ctx, const std::string& databaseUrl);
  // The client's buffered updates are persisted (or, on failure, kept) before it leaves.
  Result<RoomRuntimeResult> leave(const Context& ctx, const std::string& databaseUrl, const LeaveParams& leave);

  // One poll: the runtime's poll at `nowUnixMs`, then the buffered updates of clients
  // whose transports it closed and the due ones, each persisted to its own database
  // (`databaseUrl` for one whose call named none). On a
  // persistence failure the outcome keeps the work done (the poll's own actions and the
  // deliveries made) beside the error, and the updates not persisted go back into the
  // buffer.
  CycleOutcome pollCycle(const Context& ctx, const std::string& databaseUrl, int64_t nowUnixMs);

  // For tests: runs in every poll cycle after the due updates are taken out of the
  // buffer and before they are written, so a test can make a call land in between. Set
  // before any cycle runs.
  void setFlushTakenHook(std::function<void()> hook) { flushTakenHook_ = std::move(hook); }

 private:
  // The outcome of persisting updates taken out of the buffer: the deliveries made, and on
  // failure the error with the updates that were not (wholly) persisted, which the caller
  // puts back (BufferedRegionRuntime::restore) or lets go (release).
  struct [[nodiscard]] PersistOutcome {
    std::vector<roomview::RoomRuntimeAction> actions;
    Status status;
    std::vector<BufferedRegionUpdate> unpersisted;
  };
  enum class OnFailure { kRestore, kRelease };

  // Writes each update to its own database (BufferedRegionUpdate::databaseUrl), or to
  // `databaseUrl` when it has none.
  PersistOutcome persistBufferedRegionUpdates(const Context& ctx, const std::string& databaseUrl,
                                              std::vector<BufferedRegionUpdate> updates,
                                              const std::string& excludeClient) EXCLUDES(writeMu_);
  // The updates of one database, in batches under one write turn each (on SQLite one
  // transaction a batch of a flush of several, a savepoint an update).
  PersistOutcome persistToDatabase(const Context& ctx, const std::string& databaseUrl,
                                   std::vector<BufferedRegionUpdate> updates, const std::string& excludeClient)
      EXCLUDES(writeMu_);
  // persistToDatabase's batches; with `deferred`, the updates leave their files'
  // projections there, for writeDeferredProjections.
  PersistOutcome persistBatches(const Context& ctx, const RegionStores& stores,
                                std::vector<BufferedRegionUpdate>& updates, const std::string& excludeClient,
                                DeferredProjections* deferred) EXCLUDES(writeMu_);
  // Each file's projection once, under a write turn and in a transaction of its own.
  void writeDeferredProjections(const Context& ctx, const RegionStores& stores, const DeferredProjections& deferred)
      EXCLUDES(writeMu_);
  // persistBufferedRegionUpdates, settling a failure's unpersisted updates as `onFailure` says.
  Result<std::vector<roomview::RoomRuntimeAction>> persistTaken(const Context& ctx, const std::string& databaseUrl,
                                                                std::vector<BufferedRegionUpdate> updates,
                                                                const std::string& excludeClient, OnFailure onFailure);
  Result<std::vector<roomview::RoomRuntimeAction>> persistRegionClear(
      const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
      const std::string& roomKey, const std::string& clientId, const std::string& filePath);
  // `files` are the snapshot's files with blank paths dropped and trimmed duplicates
  // folded (a later file replacing an earlier one), in ascending path order.
  Result<std::vector<roomview::RoomRuntimeAction>> persistClientRegionSnapshot(
      const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
      const std::string& roomKey, const std::string& clientId, const std::vector<RegionSnapshotFile>& files);
  // The runtime's statistics with the buffer's delay folded in.
  roomview::RoomRuntimeStats statsWithBuffer(int64_t bufferDelayMs);

  RoomRuntime& rooms_;
  BufferedRegionRuntime& buffer_;
  RegionEngine& engine_;
  std::function<void()> flushTakenHook_;
  // Held while a buffered update is checked against the write order and written, so no
  // newer update of its key is written in between. Waited for while the call's context lasts.
  TimedMutex writeMu_;
  // The active entries of the region rows the projection updates have met, by what
  // each row holds: a file's unchanged rows are not decoded and encoded again.
  std::shared_ptr<stores::ActiveEntryMemo> entryMemo_;
};

// The context command key of a region update: "region_update:<id>" for an update with
// an id, else the sender, the file and a digest of the update's identity.
std::string regionContextCommandKey(const RegionUpdateRequest& update);
// The smaller of two delays that are 0 or more; -1 when both are negative.
int64_t combineWakeDelays(int64_t a, int64_t b);

}  // namespace rerev::rooms
