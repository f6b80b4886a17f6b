#include "rpc/rooms/handlers_regions.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "common/propagate.h"
#include "common/text.h"
#include "hub/hub.h"
#include "rooms/buffered_region_runtime.h"
#include "rooms/region_engine.h"
#include "rooms/region_service.h"
#include "rooms/room_runtime.h"

namespace rerev::rpc {

namespace {

rooms::RegionUpdateRequest toUpdate(const RegionUpdateRequest& p) {
  rooms::RegionUpdateRequest r;
  r.roomKey = p.roomKey;
  r.clientId = p.clientId;
  r.filePath = p.filePath;
  r.ranges = p.ranges;
  r.symbol = p.symbol;
  r.content = p.content;
  r.rangesWithTypes = p.rangesWithTypes;
  r.authorship.reserve(p.authorship.size());
  for (const auto& a : p.authorship) r.authorship.push_back(a.present() ? json::deepCopy(a.value) : json::Value());
  r.taskId = p.taskId;
  r.baselineCommit = p.baselineCommit;
  r.regionUpdateId = p.regionUpdateId;
  r.regionTTLSeconds = p.regionTTLSeconds;
  r.nowMs = p.nowMs;
  return r;
}

struct EnqueueAnswer {
  bool duplicate = false;
  std::vector<rooms::RegionWarningTransition> warningTransitions;
  std::vector<roomview::RoomRuntimeAction> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = EnqueueAnswer;
    return json::Fields{json::field("duplicate", &R::duplicate), json::field("warningTransitions", &R::warningTransitions),
                        json::field("actions", &R::actions), json::field("stats", &R::stats)};
  }
};

struct ClearAnswer {
  std::vector<rooms::RegionWarningTransition> warningTransitions;
  std::vector<roomview::RoomRuntimeAction> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = ClearAnswer;
    return json::Fields{json::field("warningTransitions", &R::warningTransitions), json::field("actions", &R::actions),
                        json::field("stats", &R::stats)};
  }
};

struct ActionsAnswer {
  std::vector<roomview::RoomRuntimeAction> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = ActionsAnswer;
    return json::Fields{json::field("actions", &R::actions), json::field("stats", &R::stats)};
  }
};

// The runtime's statistics after persistence, the buffer's delay folded in.
roomview::RoomRuntimeStats objectStats(hub::Hub& hub, int64_t bufferDelay) {
  roomview::RoomRuntimeStats stats = hub.roomRuntime().stats();
  stats.nextWakeDelayMs = rooms::combineWakeDelays(stats.nextWakeDelayMs, bufferDelay);
  return stats;
}

int64_t stampMs(hub::Hub& hub, int64_t nowMs) { return hub.regionEngine().normalizeNowMs(nowMs); }

// The snapshot's files as they are persisted: blank paths dropped, a later file with the
// same trimmed path replacing an earlier one, ascending by path. Every file is checked
// before anything changes.
Result<std::vector<rooms::RegionSnapshotFile>> validatedSnapshotFiles(const RoomReplaceClientRegionSnapshotParams& p,
                                                                     int64_t now) {
  // Without a database nothing can be persisted, whatever the files hold.
  if (isBlank(p.databaseUrl)) return fail("database URL is required for snapshot replace");
  std::map<std::string, rooms::RegionSnapshotFile> byPath;
  for (auto f : p.snapshot.files) {
    std::string path = trimSpace(f.filePath);
    if (path.empty()) continue;
    byPath[path] = std::move(f);
  }
  if (!byPath.empty() && (isBlank(p.snapshot.roomKey) || isBlank(p.snapshot.clientId))) {
    return fail("roomKey, clientId, and filePath are required");
  }
  std::vector<rooms::RegionSnapshotFile> files;
  for (auto& [path, f] : byPath) {
    if (f.ranges.empty()) return fail("at least one range is required");
    auto typed = rooms::normalizeRangesWithMarkerMetadata(f.filePath, p.snapshot.clientId, f.rangesWithTypes, now,
                                                          f.content);
    REREV_RETURN_IF_ERROR(rooms::checkRegionRangeLengths(f.ranges, typed));
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [](const rooms::RegionSnapshotFile& a, const rooms::RegionSnapshotFile& b) { return a.filePath < b.filePath; });
  return files;
}

}  // namespace

HandlerResult handleRoomEnqueueRegionUpdate(const Call& call, const RoomEnqueueRegionUpdateParams& p) {
  hub::Hub& hub = call.hub;
  rooms::RegionUpdateRequest req = toUpdate(p.update);
  req.nowMs = stampMs(hub, req.nowMs);
  REREV_ASSIGN_OR_RETURN(auto queued, hub.bufferedRegionRuntime().enqueue(hub.regionEngine(), p.ackRequired, req));
  rooms::PersistOutcome persisted = call.regionService().persistBufferedRegionUpdates(
      call.ctx, p.databaseUrl, std::move(queued.persistNow), p.excludeClient);
  if (persisted.error) {
    // An acknowledged update that failed is answered with the error, not kept.
    hub.bufferedRegionRuntime().release(persisted.unpersisted);
    return std::unexpected(*persisted.error);
  }
  EnqueueAnswer answer;
  answer.duplicate = queued.duplicate;
  answer.warningTransitions = std::move(queued.warningTransitions);
  answer.actions = std::move(persisted.actions);
  answer.stats = objectStats(hub, queued.nextWakeDelayMs);
  return reply(answer);
}

HandlerResult handleRoomClearRegion(const Call& call, const RoomClearRegionParams& p) {
  hub::Hub& hub = call.hub;
  const auto& c = p.clear;
  const int64_t now = stampMs(hub, c.nowMs);
  hub.bufferedRegionRuntime().dropFile(c.roomKey, c.clientId, c.filePath, now);
  ClearAnswer answer;
  answer.warningTransitions = hub.regionEngine().clearRegion(c.roomKey, c.clientId, c.filePath, c.nowMs);
  REREV_ASSIGN_OR_RETURN(auto actions, call.regionService().persistRegionClear(call.ctx, p.databaseUrl, p.excludeClient,
                                                                               now, c.roomKey, c.clientId, c.filePath));
  answer.actions = std::move(actions);
  answer.stats = objectStats(hub, hub.bufferedRegionRuntime().nextWakeDelayMs(now));
  return reply(answer);
}

HandlerResult handleRoomReplaceClientRegionSnapshot(const Call& call, const RoomReplaceClientRegionSnapshotParams& p) {
  hub::Hub& hub = call.hub;
  const auto& s = p.snapshot;
  const int64_t now = stampMs(hub, s.nowMs);
  REREV_ASSIGN_OR_RETURN(auto files, validatedSnapshotFiles(p, now));
  hub.bufferedRegionRuntime().dropClient(s.roomKey, s.clientId, now);
  hub.regionEngine().replaceClientSnapshot(s.roomKey, s.clientId, s.files, s.regionTTLSeconds, s.nowMs);
  REREV_ASSIGN_OR_RETURN(auto actions,
                         call.regionService().persistClientRegionSnapshot(call.ctx, p.databaseUrl, p.excludeClient, now,
                                                                          s.roomKey, s.clientId, files));
  ActionsAnswer answer;
  answer.actions = std::move(actions);
  answer.stats = objectStats(hub, hub.bufferedRegionRuntime().nextWakeDelayMs(now));
  return reply(answer);
}

HandlerResult handleRoomFlushBufferedRegions(const Call& call, const RoomFlushBufferedRegionsParams& p) {
  hub::Hub& hub = call.hub;
  auto& buffer = hub.bufferedRegionRuntime();
  const int64_t now = stampMs(hub, p.nowMs);
  rooms::FlushOutcome taken;
  if (!isBlank(p.filePath) && !isBlank(p.roomKey) && !isBlank(p.clientId)) {
    taken = buffer.flushFile(p.roomKey, p.clientId, p.filePath, now);
  } else if (!isBlank(p.clientId)) {
    taken = buffer.flushClient(p.roomKey, p.clientId, now);
  } else {
    taken = buffer.flushDue(now);
  }
  rooms::PersistOutcome persisted =
      call.regionService().persistBufferedRegionUpdates(call.ctx, p.databaseUrl, std::move(taken.updates), p.clientId);
  if (persisted.error) {
    // What could not be persisted waits in the buffer for the next flush or cycle.
    buffer.restore(std::move(persisted.unpersisted));
    return std::unexpected(*persisted.error);
  }
  ActionsAnswer answer;
  answer.actions = std::move(persisted.actions);
  answer.stats = objectStats(hub, buffer.nextWakeDelayMs(now));
  return reply(answer);
}

HandlerResult handleRoomPoll(const Call& call, const RoomPollParams& p) {
  auto outcome = call.regionService().pollCycle(call.ctx, p.databaseUrl, p.poll.nowUnixMs);
  if (outcome.failure) return std::unexpected(*outcome.failure);
  return reply(outcome.result);
}

HandlerResult handleRoomLeave(const Call& call, const RoomLeaveParams& p) {
  hub::Hub& hub = call.hub;
  const auto& l = p.leave;
  const int64_t now = l.nowUnixMs > 0 ? l.nowUnixMs : hub.roomRuntime().nowMs();
  rooms::FlushOutcome taken = hub.bufferedRegionRuntime().flushClient("", l.clientId, now);
  const int64_t bufferDelay = taken.nextWakeDelayMs;
  rooms::PersistOutcome persisted =
      call.regionService().persistBufferedRegionUpdates(call.ctx, p.databaseUrl, std::move(taken.updates), l.clientId);
  if (persisted.error) {
    hub.bufferedRegionRuntime().restore(std::move(persisted.unpersisted));
    return std::unexpected(*persisted.error);
  }
  REREV_ASSIGN_OR_RETURN(auto left, hub.roomRuntime().leave(l));
  rooms::RoomRuntimeResult result = std::move(left);
  if (!persisted.actions.empty()) {
    if (result.actions) roomview::appendActions(persisted.actions, std::move(*result.actions));
    result.actions = std::move(persisted.actions);
  }
  result.stats.nextWakeDelayMs = rooms::combineWakeDelays(result.stats.nextWakeDelayMs, bufferDelay);
  return reply(result);
}

HandlerResult handleApplyRegionUpdate(const Call& call, const RegionUpdateRequest& p) {
  REREV_ASSIGN_OR_RETURN(auto result, call.hub.regionEngine().applyRegionUpdate(toUpdate(p)));
  return reply(result);
}

HandlerResult handleClearRegionState(const Call& call, const RegionClearRequest& p) {
  return reply(rooms::RegionClearResult{call.hub.regionEngine().clearRegion(p.roomKey, p.clientId, p.filePath, p.nowMs)});
}

HandlerResult handleResolveRegionWarnings(const Call& call, const RegionWarningResolutionRequest& p) {
  auto& engine = call.hub.regionEngine();
  const size_t first = p.filePath.find_first_not_of(" \t\r\n");
  const bool noFile = first == std::string::npos;
  return reply(rooms::RegionClearResult{
      noFile ? engine.resolveWarningsForClient(p.roomKey, p.filePath, p.clientId, p.nowMs)
             : engine.resolveWarningsForFile(p.roomKey, p.filePath, p.clientId, p.nowMs)});
}

HandlerResult handleReplaceClientRegionSnapshot(const Call& call, const ReplaceClientRegionSnapshotRequest& p) {
  call.hub.regionEngine().replaceClientSnapshot(p.roomKey, p.clientId, p.files, p.regionTTLSeconds, p.nowMs);
  return noValue();
}

}  // namespace rerev::rpc
