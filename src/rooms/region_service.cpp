// The region service: what a region change does once the region engine and the debounce
// buffer have taken it. An update, a clear or a client's snapshot is written to the
// collaboration database (its logged operation, region row, context command and
// projections, one transaction a change on SQLite), then broadcast to the room and
// invalidated in its mirror rooms. Both the request thread and the room-runtime task
// write buffered updates; `writeMu_` orders the writes of one buffer key, and an update
// that a newer one of its key has overtaken is not written. What is written, logged and
// broadcast are the records of rooms/region_wire_records.h.
#include "rooms/region_service.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/propagate.h"
#include "common/record_value.h"
#include "common/text.h"
#include "db/sql.h"
#include "rooms/region_engine.h"
#include "rooms/region_wire_records.h"
#include "rooms/room_runtime.h"
#include "roomview/source_rooms.h"
#include "stores/projection_store.h"
#include "stores/region_store.h"

namespace rerev::rooms {

namespace {

// Seconds with a fraction; the current time when the update has none.
double timestampSeconds(int64_t nowMs) {
  const double ts = static_cast<double>(nowMs) / 1000.0;
  return ts > 0 ? ts : static_cast<double>(unixMillis()) / 1000.0;
}

// The typed ranges as rows, logged operations and broadcasts carry them.
std::vector<StoredTypedRange> storedTypedRangeRecords(const std::vector<mapping::RangeWithChangeType>& ranges) {
  std::vector<StoredTypedRange> stored;
  stored.reserve(ranges.size());
  for (const auto& r : ranges) {
    stored.push_back(StoredTypedRange{r.baselineStart, r.baselineEnd, r.currentStart, r.currentEnd, r.changeKind,
                                      r.markerId, r.markerRev, r.orderKey, r.anchorBaselineBefore,
                                      r.anchorBaselineAfter, r.anchorContextHash});
  }
  return stored;
}

Result<json::Value> storedTypedRanges(const std::vector<mapping::RangeWithChangeType>& ranges) {
  return json::toValue(storedTypedRangeRecords(ranges));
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

Result<json::Value> buildBroadcastPayloadMap(const std::optional<RegionBroadcastPayload>& payload, int64_t version,
                                             RoomRuntime& rooms, const RegionUpdateRequest& update) {
  RegionBroadcastMessage m;
  m.timestamp = update.nowMs;
  m.version = version;
  m.clientId = &update.clientId;
  m.filePath = &update.filePath;
  m.ranges = &update.ranges;
  if (payload) {
    m.symbol = trimSpace(payload->symbol);
    if (!payload->content.empty()) m.content = &payload->content;
    m.rangesWithTypes = storedTypedRangeRecords(payload->rangesWithTypes);
    if (!payload->authorship.empty()) m.authorship = &payload->authorship;
    m.baselineCommit = trimSpace(payload->baselineCommit);
    m.taskId = trimSpace(payload->taskId);
  }
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(update.roomKey);
  m.sourceBranch = parts.branch;
  if (!parts.author.empty() && !parts.repo.empty()) {
    m.authorTag = parts.author;
    m.repoName = parts.repo;
  }
  if (contains(parts.branch, "/impl-")) m.implementationId = parts.branch;
  m.authorDisplayName = resolveAuthorDisplayName(rooms, update.clientId);
  REREV_ASSIGN_OR_RETURN(json::Value p, json::toValue(m));
  // The two lists are present only when they hold something.
  if (m.content == nullptr) p.erase("content");
  if (m.authorship == nullptr) p.erase("authorship");
  return p;
}

Result<json::Value> buildProjectionInvalidationPayload(const std::string& sourceRoomKey,
                                                       const std::string& mirrorRoomKey, const std::string& filePath,
                                                       int64_t version, int64_t timestamp) {
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(sourceRoomKey);
  return json::toValue(ProjectionInvalidation{.timestamp = timestamp,
                                              .version = version,
                                              .roomKey = &mirrorRoomKey,
                                              .sourceRoomKey = &sourceRoomKey,
                                              .sourceBranch = parts.branch,
                                              .authorTag = parts.author,
                                              .repoName = parts.repo,
                                              .filePaths = {&filePath}});
}

// Leaves out the trimmed `excludeClient` when it is not blank, else the sender.
std::vector<roomview::RoomRuntimeAction> dispatchRegionPayload(RoomRuntime& rooms, const std::string& roomKey,
                                                               const std::string& senderClientId, json::Value payload,
                                                               const std::string& excludeClient) {
  DispatchParams d;
  d.roomKey = roomKey;
  d.excludeClientId = isBlank(excludeClient) ? senderClientId : trimSpace(excludeClient);
  d.payload.value = std::move(payload);
  auto result = rooms.dispatch(d);
  return result.actions ? std::move(*result.actions) : std::vector<roomview::RoomRuntimeAction>{};
}

}  // namespace

// The stores of one operation.
struct RegionStores {
  std::optional<stores::RegionStore> regions;
  std::optional<stores::ProjectionStore> projections;
};

namespace {

Result<RegionStores> openRegionStores(const Context& ctx, const std::string& databaseUrl,
                                      const std::shared_ptr<stores::ActiveEntryMemo>& entries) {
  RegionStores out;
  if (isBlank(databaseUrl)) return out;
  REREV_ASSIGN_OR_RETURN(auto regions, stores::RegionStore::open(ctx, databaseUrl));
  // One operation writes many statements: its table probes and repository ids are
  // looked up once, not before each statement.
  out.regions = regions.withProbeMemo().withEntryMemo(entries);
  out.projections = stores::ProjectionStore(*out.regions);
  // Each change is written in one transaction (RegionStore::writeAtomically), inside
  // which no table may be set up: the projection tables are made sure of first.
  REREV_RETURN_IF_ERROR(out.projections->ensureProjectionSchema(ctx));
  return out;
}

// The mirror rooms' invalidations of one change.
Status invalidateMirrors(RoomRuntime& rooms, const std::string& roomKey, const std::string& sender,
                         const std::string& excludeClient, const std::string& filePath, int64_t version,
                         int64_t timestamp, std::vector<roomview::RoomRuntimeAction>& out) {
  for (const auto& mirror : activeMirrorRoomKeys(rooms, roomKey)) {
    REREV_ASSIGN_OR_RETURN(json::Value payload,
                           buildProjectionInvalidationPayload(roomKey, mirror, filePath, version, timestamp));
    roomview::appendActions(out, dispatchRegionPayload(rooms, mirror, sender, std::move(payload), excludeClient));
  }
  return ok();
}

// What an update writes after its logged operation: its region row, its context command
// and its projections; with `deferred`, the projections are left to the caller, which
// is handed their payload there.
Status writeUpdateRows(const Context& ctx, RoomRuntime& rooms, const stores::RegionStore& regions,
                       const stores::ProjectionStore& projections, const RegionUpdateRequest& r, double ts,
                       const std::string& sourceBranch, const json::Value& typed, int64_t version,
                       json::Value* deferred) {
  stores::RegionRecord row;
  row.roomKey = r.roomKey;
  row.clientId = r.clientId;
  row.filePath = r.filePath;
  row.ranges = r.ranges;
  row.updatedAt = ts;
  row.sourceBranch = sourceBranch;
  row.taskId = trimSpace(r.taskId);
  row.authorDisplayName = resolveAuthorDisplayName(rooms, r.clientId);
  REREV_ASSIGN_OR_RETURN(row.content, json::toValue(r.content));
  row.rangesWithTypes = std::vector<json::Value>(typed.begin(), typed.end());
  REREV_RETURN_IF_ERROR(regions.upsertRegion(ctx, row));

  REREV_ASSIGN_OR_RETURN(
      const json::Value payload,
      json::toValue(RegionUpdateCommandPayload{&r.filePath, &r.ranges, trimSpace(r.taskId), trimSpace(r.symbol),
                                               trimSpace(r.baselineCommit), trimSpace(r.regionUpdateId), version}));
  REREV_RETURN_IF_ERROR(regions.enqueueContextCommand(ctx, "region_update_applied", r.roomKey, r.clientId,
                                                      regionContextCommandKey(r), payload, version, "",
                                                      trimSpace(r.taskId)));
  if (deferred != nullptr) {
    *deferred = payload;
    return {};
  }
  REREV_RETURN_IF_ERROR(projections.applyRegionProjectionUpdate(ctx, "", r.roomKey, r.filePath, version, payload,
                                                                stores::PayloadOrigin::kRoomRuntime));
  return {};
}

// What became of one update's change, and the version of its logged operation when it
// was written.
struct UpdateWrite {
  stores::ChangeResult change;
  int64_t version = 0;
  json::Value projectionPayload;  // when its projections were left to the caller
};

// One update's rows (its logged operation, region row, context command and, unless
// `deferProjections`, projections) as one change of `regions`' transaction (one of its
// own outside one).
UpdateWrite writeUpdate(const Context& ctx, RoomRuntime& rooms, const RegionStores& stores,
                        const stores::RegionStore& regions, const BufferedRegionUpdate& u, bool deferProjections) {
  const RegionUpdateRequest& r = u.request;
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(r.roomKey);
  const double ts = timestampSeconds(r.nowMs);
  // What fails before the change begins has written nothing of it.
  auto typed = storedTypedRanges(u.normalizedRangesWithTypes);
  if (!typed) return {stores::ChangeResult::undoneAlone(std::move(typed.error()))};

  RegionOperationData logged;
  logged.ranges = &r.ranges;
  logged.content = &r.content;
  if (!r.authorship.empty()) logged.authorship = &r.authorship;
  logged.rangesWithTypes = &*typed;
  logged.sourceBranch = parts.branch;
  logged.baselineCommit = trimSpace(r.baselineCommit);
  logged.taskId = trimSpace(r.taskId);
  logged.regionUpdateId = trimSpace(r.regionUpdateId);
  auto data = json::toValue(logged);
  if (!data) return {stores::ChangeResult::undoneAlone(std::move(data.error()))};

  int64_t version = 0;
  json::Value projectionPayload;
  stores::ChangeResult change = regions.writeChange(ctx, [&](const stores::RegionStore& inTx) -> Status {
    REREV_ASSIGN_OR_RETURN(version,
                           inTx.logOperation(ctx, r.roomKey, r.clientId, r.filePath, ts, "region_update", *data, ""));
    return writeUpdateRows(ctx, rooms, inTx, stores.projections->onRegions(inTx), r, ts, parts.branch, *typed, version,
                           deferProjections ? &projectionPayload : nullptr);
  });
  return {std::move(change), version, std::move(projectionPayload)};
}

// The updates (and projections) a SQLite transaction of a flush of several holds.
constexpr size_t kSqliteWriteBatch = 64;

// The projections of a flush's files, each once, after the flush's updates: a file's
// projection reads its whole room, so one per update made a flush of many updates in one
// room cost the square of their number. What each file's projection says is the same as
// after its last update, where that update's projection would have been written last.
}  // namespace

struct DeferredProjections {
  struct Projection {
    int64_t version = 0;  // of the file's last written update
    json::Value payload;
  };
  std::map<std::pair<std::string, std::string>, Projection> byFile;  // by room and file
};

namespace {

void noteDeferredProjection(DeferredProjections& deferred, const RegionUpdateRequest& r, int64_t version,
                            json::Value payload) {
  DeferredProjections::Projection& d = deferred.byFile[{r.roomKey, r.filePath}];
  if (version < d.version) return;
  d.version = version;
  d.payload = std::move(payload);
}

// A written update's broadcast to its room and invalidations of the mirror rooms.
Status announceUpdate(RoomRuntime& rooms, const BufferedRegionUpdate& u, int64_t version,
                      const std::string& excludeClient, std::vector<roomview::RoomRuntimeAction>& out) {
  const RegionUpdateRequest& r = u.request;
  REREV_ASSIGN_OR_RETURN(json::Value broadcast, buildBroadcastPayloadMap(u.broadcastPayload, version, rooms, r));
  roomview::appendActions(out,
                          dispatchRegionPayload(rooms, r.roomKey, r.clientId, std::move(broadcast), excludeClient));
  return invalidateMirrors(rooms, r.roomKey, r.clientId, excludeClient, r.filePath, version, r.nowMs, out);
}

// Whether an update names what a write needs: one that does not is let go unwritten.
bool isWritable(const RegionUpdateRequest& r) {
  return !isBlank(r.roomKey) && !isBlank(r.clientId) && !isBlank(r.filePath) && !r.ranges.empty();
}

// The snapshot's files as they are persisted: blank paths dropped, a later file with the
// same trimmed path replacing an earlier one, ascending by path. Every file is checked
// before anything changes.
Result<std::vector<RegionSnapshotFile>> validatedSnapshotFiles(const std::string& databaseUrl,
                                                               const ReplaceClientRegionSnapshotRequest& s,
                                                               int64_t now) {
  // Without a database nothing can be persisted, whatever the files hold.
  if (isBlank(databaseUrl)) return fail("database URL is required for snapshot replace");
  std::map<std::string, RegionSnapshotFile> byPath;
  for (auto f : s.files) {
    std::string path = trimSpace(f.filePath);
    if (path.empty()) continue;
    byPath[path] = std::move(f);
  }
  if (!byPath.empty() && (isBlank(s.roomKey) || isBlank(s.clientId))) {
    return fail("roomKey, clientId, and filePath are required");
  }
  std::vector<RegionSnapshotFile> files;
  for (auto& [path, f] : byPath) {
    if (f.ranges.empty()) return fail("at least one range is required");
    auto typed = normalizeRangesWithMarkerMetadata(f.filePath, s.clientId, f.rangesWithTypes, now, f.content);
    REREV_RETURN_IF_ERROR(checkRegionRangeLengths(f.ranges, typed));
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [](const RegionSnapshotFile& a, const RegionSnapshotFile& b) { return a.filePath < b.filePath; });
  return files;
}

}  // namespace

std::string regionContextCommandKey(const RegionUpdateRequest& update) {
  if (std::string id = trimSpace(update.regionUpdateId); !id.empty()) return "region_update:" + id;
  // Hashed as a value, whose keys are written in byte order.
  auto identity = json::toValue(UpdateIdentity{&update.roomKey, &update.clientId, &update.filePath, &update.ranges,
                                               &update.taskId, &update.baselineCommit});
  auto text = identity ? json::encode(*identity) : Result<std::string>(std::unexpected(identity.error()));
  return "region_update:" + update.clientId + ":" + update.filePath + ":" + sha1Hex(text ? *text : "").substr(0, 16);
}

int64_t combineWakeDelays(int64_t a, int64_t b) {
  if (a >= 0 && b >= 0) return std::min(a, b);
  if (a >= 0) return a;
  if (b >= 0) return b;
  return -1;
}

RegionService::RegionService(RoomRuntime& rooms, BufferedRegionRuntime& buffer, RegionEngine& engine)
    : rooms_(rooms), buffer_(buffer), engine_(engine), entryMemo_(std::make_shared<stores::ActiveEntryMemo>()) {}

Result<RegionUpdateAnswer> RegionService::enqueueRegionUpdate(const Context& ctx, const std::string& databaseUrl,
                                                              const std::string& excludeClient, bool ackRequired,
                                                              RegionUpdateRequest update) {
  update.nowMs = engine_.normalizeNowMs(update.nowMs);
  REREV_ASSIGN_OR_RETURN(EnqueueOutcome queued, buffer_.enqueue(engine_, ackRequired, update, databaseUrl));
  RegionUpdateAnswer answer;
  // An acknowledged update that failed is answered with the error, not kept.
  REREV_ASSIGN_OR_RETURN(
      answer.actions, persistTaken(ctx, databaseUrl, std::move(queued.persistNow), excludeClient, OnFailure::kRelease));
  answer.duplicate = queued.duplicate;
  answer.warningTransitions = std::move(queued.warningTransitions);
  answer.stats = statsWithBuffer(queued.nextWakeDelayMs);
  return answer;
}

Result<RegionClearAnswer> RegionService::clearRegion(const Context& ctx, const std::string& databaseUrl,
                                                     const std::string& excludeClient,
                                                     const RegionClearRequest& clear) {
  const int64_t now = engine_.normalizeNowMs(clear.nowMs);
  buffer_.dropFile(clear.roomKey, clear.clientId, clear.filePath, now);
  RegionClearAnswer answer;
  answer.warningTransitions = engine_.clearRegion(clear.roomKey, clear.clientId, clear.filePath, clear.nowMs);
  REREV_ASSIGN_OR_RETURN(answer.actions, persistRegionClear(ctx, databaseUrl, excludeClient, now, clear.roomKey,
                                                            clear.clientId, clear.filePath));
  answer.stats = statsWithBuffer(buffer_.nextWakeDelayMs(now));
  return answer;
}

Result<RegionActionsAnswer> RegionService::replaceClientSnapshot(const Context& ctx, const std::string& databaseUrl,
                                                                 const std::string& excludeClient,
                                                                 const ReplaceClientRegionSnapshotRequest& snapshot) {
  const int64_t now = engine_.normalizeNowMs(snapshot.nowMs);
  REREV_ASSIGN_OR_RETURN(auto files, validatedSnapshotFiles(databaseUrl, snapshot, now));
  buffer_.dropClient(snapshot.roomKey, snapshot.clientId, now);
  engine_.replaceClientSnapshot(snapshot.roomKey, snapshot.clientId, snapshot.files, snapshot.regionTTLSeconds,
                                snapshot.nowMs);
  RegionActionsAnswer answer;
  REREV_ASSIGN_OR_RETURN(answer.actions, persistClientRegionSnapshot(ctx, databaseUrl, excludeClient, now,
                                                                     snapshot.roomKey, snapshot.clientId, files));
  answer.stats = statsWithBuffer(buffer_.nextWakeDelayMs(now));
  return answer;
}

Result<RegionActionsAnswer> RegionService::flush(const Context& ctx, const std::string& databaseUrl,
                                                 const std::string& roomKey, const std::string& clientId,
                                                 const std::string& filePath, int64_t nowMs) {
  const int64_t now = engine_.normalizeNowMs(nowMs);
  FlushOutcome taken;
  if (!isBlank(filePath) && !isBlank(roomKey) && !isBlank(clientId)) {
    taken = buffer_.flushFile(roomKey, clientId, filePath, now);
  } else if (!isBlank(clientId)) {
    taken = buffer_.flushClient(roomKey, clientId, now);
  } else {
    taken = buffer_.flushDue(now);
  }
  RegionActionsAnswer answer;
  REREV_ASSIGN_OR_RETURN(answer.actions,
                         persistTaken(ctx, databaseUrl, std::move(taken.updates), clientId, OnFailure::kRestore));
  answer.stats = statsWithBuffer(buffer_.nextWakeDelayMs(now));
  return answer;
}

HeldUpdatesFlush RegionService::flushHeld(const Context& ctx, const std::string& databaseUrl) {
  FlushOutcome taken = buffer_.flushAll();
  HeldUpdatesFlush out;
  out.held = taken.updates.size();
  PersistOutcome persisted = persistBufferedRegionUpdates(ctx, databaseUrl, std::move(taken.updates), "");
  out.unwritten = persisted.unpersisted.size();
  out.status = std::move(persisted.status);
  buffer_.release(persisted.unpersisted);
  return out;
}

Result<RoomRuntimeResult> RegionService::leave(const Context& ctx, const std::string& databaseUrl,
                                               const LeaveParams& leave) {
  const int64_t now = leave.nowUnixMs > 0 ? leave.nowUnixMs : rooms_.nowMs();
  FlushOutcome taken = buffer_.flushClient("", leave.clientId, now);
  REREV_ASSIGN_OR_RETURN(auto persisted,
                         persistTaken(ctx, databaseUrl, std::move(taken.updates), leave.clientId, OnFailure::kRestore));
  REREV_ASSIGN_OR_RETURN(RoomRuntimeResult result, rooms_.leave(leave));
  if (!persisted.empty()) {
    if (result.actions) roomview::appendActions(persisted, std::move(*result.actions));
    result.actions = std::move(persisted);
  }
  result.stats.nextWakeDelayMs = combineWakeDelays(result.stats.nextWakeDelayMs, taken.nextWakeDelayMs);
  return result;
}

roomview::RoomRuntimeStats RegionService::statsWithBuffer(int64_t bufferDelayMs) {
  roomview::RoomRuntimeStats stats = rooms_.stats();
  stats.nextWakeDelayMs = combineWakeDelays(stats.nextWakeDelayMs, bufferDelayMs);
  return stats;
}

Result<std::vector<roomview::RoomRuntimeAction>> RegionService::persistTaken(const Context& ctx,
                                                                             const std::string& databaseUrl,
                                                                             std::vector<BufferedRegionUpdate> updates,
                                                                             const std::string& excludeClient,
                                                                             OnFailure onFailure) {
  PersistOutcome persisted = persistBufferedRegionUpdates(ctx, databaseUrl, std::move(updates), excludeClient);
  if (!persisted.status) {
    if (onFailure == OnFailure::kRestore) {
      buffer_.restore(std::move(persisted.unpersisted));
    } else {
      buffer_.release(persisted.unpersisted);
    }
    return std::unexpected(std::move(persisted.status.error()));
  }
  return std::move(persisted.actions);
}

RegionService::PersistOutcome RegionService::persistBufferedRegionUpdates(const Context& ctx,
                                                                          const std::string& databaseUrl,
                                                                          std::vector<BufferedRegionUpdate> updates,
                                                                          const std::string& excludeClient) {
  // Updates of several databases can be held at once (a host with two workspaces, two
  // repositories): each is written where its own call said, never where the call or
  // cycle that happens to flush it does. The databases are few, so a list will do.
  std::vector<std::pair<std::string, std::vector<BufferedRegionUpdate>>> byDatabase;
  for (auto& u : updates) {
    const std::string& target = isBlank(u.databaseUrl) ? databaseUrl : u.databaseUrl;
    auto group = std::find_if(byDatabase.begin(), byDatabase.end(), [&](const auto& g) { return g.first == target; });
    if (group == byDatabase.end()) {
      group = byDatabase.emplace(byDatabase.end(), target, std::vector<BufferedRegionUpdate>{});
    }
    group->second.push_back(std::move(u));
  }
  if (byDatabase.size() == 1) {
    return persistToDatabase(ctx, byDatabase.front().first, std::move(byDatabase.front().second), excludeClient);
  }
  // One database that cannot be written holds back none of the others.
  PersistOutcome out;
  for (auto& [target, group] : byDatabase) {
    PersistOutcome one = persistToDatabase(ctx, target, std::move(group), excludeClient);
    roomview::appendActions(out.actions, std::move(one.actions));
    if (!one.status && out.status) out.status = std::move(one.status);
    std::move(one.unpersisted.begin(), one.unpersisted.end(), std::back_inserter(out.unpersisted));
  }
  return out;
}

RegionService::PersistOutcome RegionService::persistToDatabase(const Context& ctx, const std::string& databaseUrl,
                                                               std::vector<BufferedRegionUpdate> updates,
                                                               const std::string& excludeClient) {
  PersistOutcome out;
  if (updates.empty()) return out;
  auto stores = openRegionStores(ctx, databaseUrl, entryMemo_);
  if (stores && !stores->regions) stores = std::unexpected(Error("database URL is required for buffered region flush"));
  if (!stores) {
    out.status = std::unexpected(stores.error());
    out.unpersisted = std::move(updates);
    return out;
  }
  // A flush of several updates writes each file's projections once, after its updates
  // (an acknowledged update, always alone, writes them in its own change).
  DeferredProjections deferred;
  out = persistBatches(ctx, *stores, updates, excludeClient, updates.size() > 1 ? &deferred : nullptr);
  writeDeferredProjections(ctx, *stores, deferred);
  return out;
}

void RegionService::writeDeferredProjections(const Context& ctx, const RegionStores& stores,
                                             const DeferredProjections& deferred) {
  // In the order of their updates, so that the room's projection ends as its last
  // update's would have left it.
  std::vector<std::pair<const std::pair<std::string, std::string>*, const DeferredProjections::Projection*>> inOrder;
  for (const auto& [at, d] : deferred.byFile) inOrder.emplace_back(&at, &d);
  std::sort(inOrder.begin(), inOrder.end(),
            [](const auto& a, const auto& b) { return a.second->version < b.second->version; });
  // Batched as the updates are: on SQLite up to 64 in one transaction, on PostgreSQL
  // each alone.
  const size_t batchSize = stores.regions->dialect() == db::Dialect::kSqlite ? kSqliteWriteBatch : 1;
  for (size_t first = 0; first < inOrder.size(); first += batchSize) {
    const size_t end = std::min(inOrder.size(), first + batchSize);
    TimedMutexLock turn(writeMu_);
    if (!turn.lockUntil(ctx)) {
      log::warn("region projections not written after a flush: it ran out of time",
                {{"files", static_cast<int64_t>(inOrder.size() - first)}});
      return;
    }
    Status st = stores.regions->writeAtomically(ctx, [&](const stores::RegionStore& regions) -> Status {
      for (size_t i = first; i < end; ++i) {
        const auto& [roomKey, filePath] = *inOrder[i].first;
        const DeferredProjections::Projection& d = *inOrder[i].second;
        // Not applied when a newer update of the file has written its own since.
        REREV_ASSIGN_OR_RETURN(
            auto applied, stores.projections->onRegions(regions).applyRegionProjectionUpdate(
                              ctx, "", roomKey, filePath, d.version, d.payload, stores::PayloadOrigin::kRoomRuntime));
        (void)applied;
      }
      return ok();
    });
    // The updates themselves are written: a projection left behind is made again by the
    // file's next update.
    if (!st) {
      log::warn("region projections not written after a flush", {{"roomKey", inOrder[first].first->first},
                                                                 {"files", static_cast<int64_t>(end - first)},
                                                                 {"err", st.error().text()}});
    }
  }
}

RegionService::PersistOutcome RegionService::persistBatches(const Context& ctx, const RegionStores& stores,
                                                            std::vector<BufferedRegionUpdate>& updates,
                                                            const std::string& excludeClient,
                                                            DeferredProjections* deferred) {
  PersistOutcome out;
  // The updates go in batches, each under one write turn. On SQLite the updates of a
  // flush of several share one transaction a batch, each a change between a savepoint
  // and its release: the commit and the pages the changes share are written once for
  // the batch, and each change still lands whole or not at all. A lone update is a
  // transaction of its own. On PostgreSQL, where a failed statement would end the whole
  // transaction, each update is a batch of its own. Nothing of a batch is broadcast
  // before it is written; what a batch did not keep goes back as unpersisted.
  const bool shared = stores.regions->dialect() == db::Dialect::kSqlite && updates.size() > 1;
  const size_t batchSize = shared ? kSqliteWriteBatch : 1;
  auto giveBack = [&](const std::vector<size_t>& kept, size_t from, Status st) {
    for (size_t at : kept) out.unpersisted.push_back(std::move(updates[at]));
    for (size_t at = from; at < updates.size(); ++at) out.unpersisted.push_back(std::move(updates[at]));
    out.status = std::move(st);
    return std::move(out);
  };
  size_t next = 0;
  while (next < updates.size()) {
    if (!isWritable(updates[next].request)) {  // let go without waiting for a turn
      buffer_.settle(updates[next], false);
      ++next;
      continue;
    }
    TimedMutexLock turn(writeMu_);
    if (!turn.lockUntil(ctx)) return giveBack({}, next, fail(*ctx.err()));
    std::vector<std::pair<size_t, int64_t>> written;  // the update's place and version
    const size_t first = next;
    Status failed = ok();  // the change that failed and was undone alone
    auto writeBatch = [&](const stores::RegionStore& regions) -> Status {
      for (; next < updates.size() && next - first < batchSize; ++next) {
        const BufferedRegionUpdate& u = updates[next];
        if (!isWritable(u.request) || buffer_.superseded(u)) {
          buffer_.settle(u, false);
          continue;
        }
        UpdateWrite w = writeUpdate(ctx, rooms_, stores, regions, u, deferred != nullptr);
        switch (w.change.outcome()) {
          case stores::ChangeResult::Outcome::kWritten:
            written.emplace_back(next, w.version);
            if (deferred != nullptr) {
              noteDeferredProjection(*deferred, u.request, w.version, std::move(w.projectionPayload));
            }
            break;
          case stores::ChangeResult::Outcome::kUndoneAlone:
            failed = w.change.status();
            return ok();  // the changes before it are kept
          case stores::ChangeResult::Outcome::kTransactionLost:
            return w.change.status();  // only the whole batch can go
        }
      }
      return ok();
    };
    Status committed = shared ? stores.regions->writeAtomically(ctx, writeBatch) : writeBatch(*stores.regions);
    if (!committed) {
      std::vector<size_t> kept;
      for (const auto& w : written) kept.push_back(w.first);
      return giveBack(kept, next, std::move(committed));
    }
    // Still under the turn, so no newer update of a key is broadcast before this one.
    // Every written update is announced: one whose announcement fails goes back with
    // the flush's error, without holding back the others of its batch.
    std::vector<size_t> unannounced;
    Status announced = ok();
    for (const auto& [at, version] : written) {
      if (Status st = announceUpdate(rooms_, updates[at], version, excludeClient, out.actions); !st) {
        if (announced) announced = std::move(st);
        unannounced.push_back(at);
        continue;
      }
      buffer_.settle(updates[at], true);
    }
    if (!announced) return giveBack(unannounced, next, std::move(announced));
    if (!failed) return giveBack({}, next, std::move(failed));
  }
  return out;
}

Result<std::vector<roomview::RoomRuntimeAction>> RegionService::persistRegionClear(
    const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
    const std::string& roomKey, const std::string& clientId, const std::string& filePath) {
  REREV_ASSIGN_OR_RETURN(RegionStores stores, openRegionStores(ctx, databaseUrl, entryMemo_));
  if (!stores.regions) return fail("database URL is required for region clear");
  const roomview::ParsedRoomKey parts = roomview::parseRoomKey(roomKey);
  REREV_ASSIGN_OR_RETURN(const json::Value cleared, json::toValue(RegionClearData{parts.branch}));
  REREV_ASSIGN_OR_RETURN(const json::Value payload, json::toValue(ClearedFilePayload{&filePath, {}, parts.branch}));
  int64_t version = 0;
  REREV_RETURN_IF_ERROR(stores.regions->writeAtomically(ctx, [&](const stores::RegionStore& regions) -> Status {
    REREV_ASSIGN_OR_RETURN(version,
                           regions.logOperation(ctx, roomKey, clientId, filePath, static_cast<double>(nowMs) / 1000.0,
                                                "region_clear", cleared, ""));
    REREV_RETURN_IF_ERROR(regions.markRegionDeleted(ctx, roomKey, clientId, filePath, ""));
    REREV_RETURN_IF_ERROR(stores.projections->onRegions(regions).applyRegionProjectionUpdate(
        ctx, "", roomKey, filePath, version, payload, stores::PayloadOrigin::kRoomRuntime));
    return ok();
  }));
  std::vector<roomview::RoomRuntimeAction> out;
  REREV_ASSIGN_OR_RETURN(json::Value broadcast, json::toValue(RegionClearMessage{.timestamp = nowMs,
                                                                                 .version = version,
                                                                                 .clientId = &clientId,
                                                                                 .filePath = &filePath,
                                                                                 .sourceBranch = parts.branch}));
  roomview::appendActions(out, dispatchRegionPayload(rooms_, roomKey, clientId, std::move(broadcast), excludeClient));
  REREV_RETURN_IF_ERROR(invalidateMirrors(rooms_, roomKey, clientId, excludeClient, filePath, version, nowMs, out));
  return out;
}

Result<std::vector<roomview::RoomRuntimeAction>> RegionService::persistClientRegionSnapshot(
    const Context& ctx, const std::string& databaseUrl, const std::string& excludeClient, int64_t nowMs,
    const std::string& roomKey, const std::string& clientId, const std::vector<RegionSnapshotFile>& files) {
  REREV_ASSIGN_OR_RETURN(RegionStores stores, openRegionStores(ctx, databaseUrl, entryMemo_));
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
    REREV_ASSIGN_OR_RETURN(auto queued, buffer_.enqueue(engine_, true, req, databaseUrl));
    REREV_ASSIGN_OR_RETURN(auto persisted, persistTaken(ctx, databaseUrl, std::move(queued.persistNow), excludeClient,
                                                        OnFailure::kRelease));
    roomview::appendActions(out, std::move(persisted));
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
    if (!persisted.status) {
      outcome.status = std::unexpected(std::move(persisted.status.error()));
      buffer_.restore(std::move(persisted.unpersisted));
    }
  };
  // Clients whose transports this poll closes get their buffered regions out first, so
  // they reach the room before the close.
  std::set<std::string> flushed;
  for (const auto& a : *outcome.result.actions) {
    if (!outcome.status) break;
    if (a.kind != roomview::kActionCloseTransport || isBlank(a.clientId) || !flushed.insert(a.clientId).second)
      continue;
    persist(buffer_.flushClient("", a.clientId, now), a.clientId);
  }
  if (outcome.status) {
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
