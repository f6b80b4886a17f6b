#include "rooms/region_service.h"

#include <algorithm>
#include <set>

#include "common/clock.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/propagate.h"
#include "common/text.h"
#include "rooms/region_engine.h"
#include "rooms/room_runtime.h"
#include "roomview/source_rooms.h"
#include "stores/projection_store.h"
#include "stores/region_store.h"

namespace rerev::rooms {

namespace {

json::Value rangesToList(const std::vector<LineRange>& ranges) {
  json::Value list = json::Value::array();
  for (const auto& r : ranges) list.push_back(json::Value{{"start", r.start}, {"end", r.end}});
  return list;
}

json::Value contentToList(const std::vector<RangeContent>& content) {
  json::Value list = json::Value::array();
  for (const auto& c : content) list.push_back(json::Value{{"start", c.start}, {"end", c.end}, {"content", c.content}});
  return list;
}

json::Value authorshipToList(const std::vector<json::Value>& authorship) {
  json::Value list = json::Value::array();
  for (const auto& a : authorship) list.push_back(json::deepCopy(a));
  return list;
}

// Seconds with a fraction; the current time when the update has none.
double timestampSeconds(int64_t nowMs) {
  const double ts = static_cast<double>(nowMs) / 1000.0;
  return ts > 0 ? ts : static_cast<double>(unixMillis()) / 1000.0;
}

// Typed ranges as the eleven-key objects rooms and rows carry.
std::vector<json::Value> rangeTypesToMaps(const std::vector<mapping::RangeWithChangeType>& ranges) {
  std::vector<json::Value> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    out.push_back(json::Value{{"baselineStart", r.baselineStart},
                              {"baselineEnd", r.baselineEnd},
                              {"currentStart", r.currentStart},
                              {"currentEnd", r.currentEnd},
                              {"changeKind", r.changeKind},
                              {"markerId", r.markerId},
                              {"markerRev", r.markerRev},
                              {"orderKey", r.orderKey},
                              {"anchorBaselineBefore", r.anchorBaselineBefore},
                              {"anchorBaselineAfter", r.anchorBaselineAfter},
                              {"anchorContextHash", r.anchorContextHash}});
  }
  return out;
}

// The rooms of the same repository that see a change of `roomKey` (main, master and
// task rooms see each other; an implementation room sends to every other room).
std::vector<std::string> activeMirrorRoomKeys(RoomRuntime& rooms, const std::string& roomKey) {
  const roomview::ParsedRoomKey src = roomview::parseRoomKey(roomKey);
  if (src.author.empty() || src.repo.empty() || src.branch.empty()) return {};
  auto isShared = [](const std::string& branch) {
    return branch == "main" || branch == "master" || hasPrefix(branch, "zenk/task-");
  };
  const bool fromImpl = contains(src.branch, "/impl-");
  if (!fromImpl && !isShared(src.branch)) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& room : rooms.listRepoRooms(src.author, src.repo)) {
    const std::string& key = room.roomKey;
    if (key == roomKey || isBlank(key)) continue;
    bool take = false;
    if (fromImpl) {
      take = !contains(key, "/impl-");
    } else {
      const std::string branch = roomview::parseRoomKey(key).branch;
      take = !branch.empty() && !contains(branch, "/impl-") && isShared(branch);
    }
    if (take && seen.insert(key).second) out.push_back(key);
  }
  return out;
}

// The client's user name, else the first 8 bytes of its id.
std::string resolveAuthorDisplayName(RoomRuntime& rooms, const std::string& clientId) {
  const json::Value session = rooms.getClientSession(clientId, "");
  std::string name;
  if (auto it = session.find("githubUsername"); it != session.end()) {
    if (it->is_string()) {
      name = it->get<std::string>();
    } else if (!it->is_null()) {
      name = it->dump();
    }
  }
  name = trimSpace(name);
  if (!name.empty()) return name;
  return clientId.substr(0, std::min<size_t>(8, clientId.size()));
}

json::Value buildBroadcastPayloadMap(const std::optional<RegionBroadcastPayload>& payload, int64_t version,
                                     RoomRuntime& rooms, const RegionUpdateRequest& update) {
  json::Value p = json::Value::object();
  p["type"] = "region_broadcast";
  p["timestamp"] = update.nowMs;
  p["version"] = version;
  p["clientId"] = update.clientId;
  p["filePath"] = update.filePath;
  p["ranges"] = rangesToList(update.ranges);
  if (payload) {
    if (std::string s = trimSpace(payload->symbol); !s.empty()) p["symbol"] = s;
    if (!payload->content.empty()) p["content"] = contentToList(payload->content);
    if (!payload->rangesWithTypes.empty()) p["rangesWithTypes"] = rangeTypesToMaps(payload->rangesWithTypes);
    if (!payload->authorship.empty()) p["authorship"] = authorshipToList(payload->authorship);
    if (std::string b = trimSpace(payload->baselineCommit); !b.empty()) p["baselineCommit"] = b;
    if (std::string t = trimSpace(payload->taskId); !t.empty()) p["taskId"] = t;
  }
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(update.roomKey);
  if (!parts.branch.empty()) p["sourceBranch"] = parts.branch;
  if (!parts.author.empty() && !parts.repo.empty()) {
    p["authorTag"] = parts.author;
    p["repoName"] = parts.repo;
  }
  if (contains(parts.branch, "/impl-")) p["implementationId"] = parts.branch;
  p["authorDisplayName"] = resolveAuthorDisplayName(rooms, update.clientId);
  return p;
}

json::Value buildProjectionInvalidationPayload(const std::string& sourceRoomKey, const std::string& mirrorRoomKey,
                                               const std::string& filePath, int64_t version, int64_t timestamp) {
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(sourceRoomKey);
  return json::Value{{"type", "room_projection_invalidated"},
                     {"timestamp", timestamp},
                     {"version", version},
                     {"roomKey", mirrorRoomKey},
                     {"sourceRoomKey", sourceRoomKey},
                     {"sourceBranch", parts.branch},
                     {"authorTag", parts.author},
                     {"repoName", parts.repo},
                     {"filePaths", json::Value::array({filePath})}};
}

// Leaves out the trimmed `excludeClient` when it is not blank, else the sender.
std::vector<roomview::RoomRuntimeAction> dispatchRegionPayload(RoomRuntime& rooms, const std::string& roomKey,
                                                               const std::string& senderClientId, json::Value payload,
                                                               const std::string& excludeClient) {
  DispatchParams d;
  d.roomKey = roomKey;
  d.excludeClientId = isBlank(excludeClient) ? senderClientId : trimSpace(excludeClient);
  d.payload = std::move(payload);
  auto result = rooms.dispatch(d);
  return result.actions ? std::move(*result.actions) : std::vector<roomview::RoomRuntimeAction>{};
}

struct RegionStores {
  std::optional<stores::RegionStore> regions;
  std::optional<stores::ProjectionStore> projections;
};

Result<RegionStores> openRegionStores(const Context& ctx, const std::string& databaseUrl) {
  RegionStores out;
  if (isBlank(databaseUrl)) return out;
  REREV_ASSIGN_OR_RETURN(auto regions, stores::RegionStore::open(ctx, databaseUrl));
  // One operation writes many statements: its table probes and repository ids are
  // looked up once, not before each statement.
  out.regions = regions.withProbeMemo();
  out.projections = stores::ProjectionStore(*out.regions);
  // Each change is written in one transaction (RegionStore::writeAtomically), inside
  // which no table may be set up: the projection tables are made sure of first.
  REREV_RETURN_IF_ERROR(out.projections->ensureProjectionSchema(ctx));
  return out;
}

// The mirror rooms' invalidations of one change.
void invalidateMirrors(RoomRuntime& rooms, const std::string& roomKey, const std::string& sender,
                       const std::string& excludeClient, const std::string& filePath, int64_t version,
                       int64_t timestamp, std::vector<roomview::RoomRuntimeAction>& out) {
  for (const auto& mirror : activeMirrorRoomKeys(rooms, roomKey)) {
    roomview::appendActions(
        out, dispatchRegionPayload(rooms, mirror, sender,
                                   buildProjectionInvalidationPayload(roomKey, mirror, filePath, version, timestamp),
                                   excludeClient));
  }
}

// What an update writes after its logged operation: its region row, its context command
// and its projections.
Status writeUpdateRows(const Context& ctx, RoomRuntime& rooms, const stores::RegionStore& regions,
                       const stores::ProjectionStore& projections, const RegionUpdateRequest& r, double ts,
                       const std::string& sourceBranch, const json::Value& typed, int64_t version) {
  stores::RegionRecord row;
  row.roomKey = r.roomKey;
  row.clientId = r.clientId;
  row.filePath = r.filePath;
  row.ranges = r.ranges;
  row.updatedAt = ts;
  row.sourceBranch = sourceBranch;
  row.taskId = trimSpace(r.taskId);
  row.authorDisplayName = resolveAuthorDisplayName(rooms, r.clientId);
  row.content = contentToList(r.content);
  row.rangesWithTypes = std::vector<json::Value>(typed.begin(), typed.end());
  REREV_RETURN_IF_ERROR(regions.upsertRegion(ctx, row));

  json::Value payload = json::Value::object();
  payload["filePath"] = r.filePath;
  payload["ranges"] = rangesToList(r.ranges);
  payload["taskId"] = trimSpace(r.taskId);
  payload["symbol"] = trimSpace(r.symbol);
  payload["baselineCommit"] = trimSpace(r.baselineCommit);
  payload["regionUpdateId"] = trimSpace(r.regionUpdateId);
  payload["version"] = version;
  REREV_RETURN_IF_ERROR(regions.enqueueContextCommand(ctx, "region_update_applied", r.roomKey, r.clientId,
                                                      regionContextCommandKey(r), payload, version, "",
                                                      trimSpace(r.taskId)));
  REREV_RETURN_IF_ERROR(projections.applyRegionProjectionUpdate(ctx, "", r.roomKey, r.filePath, version, payload,
                                                                stores::PayloadOrigin::kRoomRuntime));
  return {};
}

// One update through every store and into the rooms.
Status persistOne(const Context& ctx, RoomRuntime& rooms, const RegionStores& stores, const BufferedRegionUpdate& u,
                  const std::string& excludeClient, std::vector<roomview::RoomRuntimeAction>& out) {
  const RegionUpdateRequest& r = u.request;
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(r.roomKey);
  const double ts = timestampSeconds(r.nowMs);
  const json::Value typed = rangeTypesToMaps(u.normalizedRangesWithTypes);

  json::Value data = json::Value::object();
  data["ranges"] = rangesToList(r.ranges);
  data["content"] = contentToList(r.content);
  data["authorship"] = r.authorship.empty() ? json::Value() : authorshipToList(r.authorship);
  data["rangesWithTypes"] = typed;
  if (!parts.branch.empty()) data["sourceBranch"] = parts.branch;
  if (!isBlank(r.baselineCommit)) data["baselineCommit"] = trimSpace(r.baselineCommit);
  if (!isBlank(r.taskId)) data["taskId"] = trimSpace(r.taskId);
  if (!isBlank(r.regionUpdateId)) data["regionUpdateId"] = trimSpace(r.regionUpdateId);

  int64_t version = 0;
  REREV_RETURN_IF_ERROR(stores.regions->writeAtomically(ctx, [&](const stores::RegionStore& regions) -> Status {
    REREV_ASSIGN_OR_RETURN(version,
                           regions.logOperation(ctx, r.roomKey, r.clientId, r.filePath, ts, "region_update", data, ""));
    return writeUpdateRows(ctx, rooms, regions, stores.projections->onRegions(regions), r, ts, parts.branch, typed,
                           version);
  }));

  roomview::appendActions(out, dispatchRegionPayload(rooms, r.roomKey, r.clientId,
                                                     buildBroadcastPayloadMap(u.broadcastPayload, version, rooms, r),
                                                     excludeClient));
  invalidateMirrors(rooms, r.roomKey, r.clientId, excludeClient, r.filePath, version, r.nowMs, out);
  return {};
}

}  // namespace

std::string regionContextCommandKey(const RegionUpdateRequest& update) {
  if (std::string id = trimSpace(update.regionUpdateId); !id.empty()) return "region_update:" + id;
  json::Value identity = {{"roomKey", update.roomKey},   {"clientId", update.clientId},
                          {"filePath", update.filePath}, {"ranges", rangesToList(update.ranges)},
                          {"taskId", update.taskId},     {"baselineCommit", update.baselineCommit}};
  auto text = json::encode(identity);
  return "region_update:" + update.clientId + ":" + update.filePath + ":" + sha1Hex(text ? *text : "").substr(0, 16);
}

int64_t combineWakeDelays(int64_t a, int64_t b) {
  if (a >= 0 && b >= 0) return std::min(a, b);
  if (a >= 0) return a;
  if (b >= 0) return b;
  return -1;
}

RegionService::RegionService(RoomRuntime& rooms, BufferedRegionRuntime& buffer, RegionEngine& engine)
    : rooms_(rooms), buffer_(buffer), engine_(engine) {}

PersistOutcome RegionService::persistBufferedRegionUpdates(const Context& ctx, const std::string& databaseUrl,
                                                           std::vector<BufferedRegionUpdate> updates,
                                                           const std::string& excludeClient) {
  PersistOutcome out;
  if (updates.empty()) return out;
  auto stores = openRegionStores(ctx, databaseUrl);
  if (stores && !stores->regions) stores = std::unexpected(Error("database URL is required for buffered region flush"));
  if (!stores) {
    out.error = stores.error();
    out.unpersisted = std::move(updates);
    return out;
  }
  for (size_t i = 0; i < updates.size(); ++i) {
    const BufferedRegionUpdate& u = updates[i];
    const auto& r = u.request;
    Status st = ok();
    if (isBlank(r.roomKey) || isBlank(r.clientId) || isBlank(r.filePath) || r.ranges.empty()) {
      buffer_.settle(u, false);
      continue;
    }
    std::unique_lock turn(writeMu_, std::defer_lock);
    if (auto deadline = ctx.deadline()) {
      // Waited for on the system clock: libstdc++ waits for a monotonic time point with
      // pthread_mutex_clocklock, which ThreadSanitizer does not see take the lock.
      const auto left = *deadline - Context::Clock::now();
      if (!turn.try_lock_until(std::chrono::system_clock::now() + left)) st = std::unexpected(Context::deadlineError());
    } else {
      turn.lock();
    }
    if (st && buffer_.superseded(u)) {
      buffer_.settle(u, false);
      continue;
    }
    if (st) st = persistOne(ctx, rooms_, *stores, u, excludeClient, out.actions);
    if (!st) {
      out.error = st.error();
      out.unpersisted.assign(std::make_move_iterator(updates.begin() + static_cast<std::ptrdiff_t>(i)),
                             std::make_move_iterator(updates.end()));
      return out;
    }
    buffer_.settle(u, true);
  }
  return out;
}

Result<std::vector<roomview::RoomRuntimeAction>> RegionService::persistRegionClear(
    const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
    const std::string& roomKey, const std::string& clientId, const std::string& filePath) {
  REREV_ASSIGN_OR_RETURN(RegionStores stores, openRegionStores(ctx, databaseUrl));
  if (!stores.regions) return fail("database URL is required for region clear");
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(roomKey);
  int64_t version = 0;
  REREV_RETURN_IF_ERROR(stores.regions->writeAtomically(ctx, [&](const stores::RegionStore& regions) -> Status {
    REREV_ASSIGN_OR_RETURN(version,
                           regions.logOperation(ctx, roomKey, clientId, filePath, static_cast<double>(nowMs) / 1000.0,
                                                "region_clear", json::Value{{"sourceBranch", parts.branch}}, ""));
    REREV_RETURN_IF_ERROR(regions.markRegionDeleted(ctx, roomKey, clientId, filePath, ""));
    json::Value payload = {{"filePath", filePath}, {"ranges", json::Value::array()}, {"sourceBranch", parts.branch}};
    REREV_RETURN_IF_ERROR(stores.projections->onRegions(regions).applyRegionProjectionUpdate(
        ctx, "", roomKey, filePath, version, payload, stores::PayloadOrigin::kRoomRuntime));
    return ok();
  }));
  std::vector<roomview::RoomRuntimeAction> out;
  json::Value broadcast = {{"type", "region_clear_broadcast"},
                           {"timestamp", nowMs},
                           {"version", version},
                           {"clientId", clientId},
                           {"filePath", filePath}};
  if (!parts.branch.empty()) broadcast["sourceBranch"] = parts.branch;
  roomview::appendActions(out, dispatchRegionPayload(rooms_, roomKey, clientId, std::move(broadcast), excludeClient));
  invalidateMirrors(rooms_, roomKey, clientId, excludeClient, filePath, version, nowMs, out);
  return out;
}

Result<std::vector<roomview::RoomRuntimeAction>> RegionService::persistClientRegionSnapshot(
    const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
    const std::string& roomKey, const std::string& clientId, const std::vector<RegionSnapshotFile>& files) {
  REREV_ASSIGN_OR_RETURN(RegionStores stores, openRegionStores(ctx, databaseUrl));
  if (!stores.regions) return fail("database URL is required for snapshot replace");
  stores::RegionQuery query;
  query.roomKey = roomKey;
  query.clientId = clientId;
  REREV_ASSIGN_OR_RETURN(auto live, stores.regions->loadClientRegions(ctx, query));
  std::set<std::string> keep;
  for (const auto& f : files) keep.insert(trimSpace(f.filePath));
  std::set<std::string> stale;
  for (const auto& region : live) {
    std::string path = trimSpace(region.filePath);
    if (!keep.contains(path)) stale.insert(std::move(path));
  }
  REREV_RETURN_IF_ERROR(stores.regions->markClientRegionsDeleted(ctx, roomKey, clientId, ""));
  std::vector<roomview::RoomRuntimeAction> out;
  for (const auto& path : stale) {
    REREV_ASSIGN_OR_RETURN(auto cleared,
                           persistRegionClear(ctx, databaseUrl, excludeClient, nowMs, roomKey, clientId, path));
    roomview::appendActions(out, std::move(cleared));
  }
  for (const auto& f : files) {
    RegionUpdateRequest req;
    req.roomKey = roomKey;
    req.clientId = clientId;
    req.filePath = f.filePath;
    req.ranges = f.ranges;
    req.symbol = trimSpace(f.symbol);
    req.content = f.content;
    req.rangesWithTypes = f.rangesWithTypes;
    req.nowMs = std::max(nowMs, f.updatedAtMs);
    REREV_ASSIGN_OR_RETURN(auto queued, buffer_.enqueue(engine_, true, req));
    PersistOutcome persisted =
        persistBufferedRegionUpdates(ctx, databaseUrl, std::move(queued.persistNow), excludeClient);
    if (persisted.error) {
      buffer_.release(persisted.unpersisted);
      return std::unexpected(*persisted.error);
    }
    roomview::appendActions(out, std::move(persisted.actions));
  }
  ignoreFailure(stores.projections->heartbeatContextProjection(ctx, roomKey, "", ""));
  return out;
}

CycleOutcome RegionService::pollCycle(const Context& ctx, const std::string& databaseUrl, int64_t nowUnixMs) {
  CycleOutcome outcome;
  outcome.result = rooms_.poll(nowUnixMs);
  const int64_t now = nowUnixMs > 0 ? nowUnixMs : rooms_.nowMs();
  std::vector<roomview::RoomRuntimeAction> persistedActions;
  auto persist = [&](FlushOutcome taken, const std::string& exclude) {
    PersistOutcome persisted = persistBufferedRegionUpdates(ctx, databaseUrl, std::move(taken.updates), exclude);
    roomview::appendActions(persistedActions, std::move(persisted.actions));
    if (persisted.error) {
      outcome.failure = std::move(persisted.error);
      buffer_.restore(std::move(persisted.unpersisted));
    }
  };
  // Clients whose transports this poll closes get their buffered regions out first, so
  // they reach the room before the close.
  std::set<std::string> flushed;
  for (const auto& a : *outcome.result.actions) {
    if (outcome.failure) break;
    if (a.kind != roomview::kActionCloseTransport || isBlank(a.clientId) || !flushed.insert(a.clientId).second) continue;
    persist(buffer_.flushClient("", a.clientId, now), a.clientId);
  }
  if (!outcome.failure) {
    FlushOutcome due = buffer_.flushDue(now);
    if (flushTakenHook_) flushTakenHook_();
    persist(std::move(due), "");
  }
  roomview::appendActions(persistedActions, std::move(*outcome.result.actions));
  outcome.result.actions = std::move(persistedActions);
  outcome.result.stats.nextWakeDelayMs =
      combineWakeDelays(outcome.result.stats.nextWakeDelayMs, buffer_.nextWakeDelayMs(now));
  outcome.timerCapMs = rooms_.backplanePollPeriodMs();
  return outcome;
}

}  // namespace rerev::rooms
