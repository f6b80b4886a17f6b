// Snapshots, the reset, the session query, the repository rooms and the backplane switch.
#include <map>

#include "common/text.h"
#include "common/propagate.h"
#include "rooms/room_runtime.h"

namespace rerev::rooms {

// Copies the state into plain maps. Rooms list all their members, but the session maps are keyed
// by client alone and hold one session for each.
RoomRuntimeSnapshot RoomRuntime::snapshotLocked() const {
  RoomRuntimeSnapshot snap;
  for (const auto& [key, room] : rooms_) {
    snap.rooms[key].clientIds.assign(room.clientIds.begin(), room.clientIds.end());
  }
  // Sessions are ordered by client, then room: the first one met stands for the client.
  for (const auto& [key, s] : sessions_) {
    // A client in rooms "a" and "b" is therefore shown with its session in "a" only, though both
    // rooms list it as a member.
    if (snap.clientRooms.contains(s.clientId)) continue;
    snap.clientRooms[s.clientId] = s.roomKey;
    if (!s.githubUsername.empty()) snap.clientGithubUsers[s.clientId] = s.githubUsername;
    if (s.authContext.is_object() && !s.authContext.empty()) {
      // Deep-copied so that the snapshot shares nothing with the live session; an empty context
      // gets no entry.
      snap.clientAuthStates[s.clientId] = json::deepCopy(s.authContext);
    }
    ConnectionMetrics m;
    m.clientId = s.clientId;
    m.roomKey = s.roomKey;
    m.connectedAtUnixMs = s.connectedAtUnixMs;
    m.lastActivityUnixMs = s.lastActivityUnixMs;
    m.lastPingUnixMs = s.lastPingUnixMs;
    m.messageCount = s.messageCount;
    m.pingCount = s.pingCount;
    m.githubUsername = s.githubUsername;
    snap.connectionMetrics[s.clientId] = std::move(m);
    SessionSnapshot ss;
    ss.clientId = s.clientId;
    ss.roomKey = s.roomKey;
    ss.transportId = s.transportId;
    ss.githubUsername = s.githubUsername;
    if (s.authContext.is_object() && !s.authContext.empty()) ss.authContext = json::deepCopy(s.authContext);
    ss.workspaceFolderPath = s.workspaceFolderPath;
    snap.sessions[s.clientId] = std::move(ss);
  }
  return snap;
}

RoomRuntimeResult RoomRuntime::snapshot() {
  MutexLock lock(mu_);
  return resultLocked(std::nullopt, false, false, clock_(), true);
}

roomview::RoomRuntimeStats RoomRuntime::stats() {
  MutexLock lock(mu_);
  return statsLocked(clock_());
}

RoomRuntimeResult RoomRuntime::debugSnapshot() { return snapshot(); }

// Drops rooms, sessions, waiting clean-ups and counters together, so no deadline outlives the room
// or session it was set for. An attached backplane stays attached.
RoomRuntimeResult RoomRuntime::reset() {
  MutexLock lock(mu_);
  rooms_.clear();
  sessions_.clear();
  pendingDisconnects_.clear();
  pendingRoomCleanup_.clear();
  disconnectCleanupScheduled_ = 0;
  disconnectCleanupCancelled_ = 0;
  roomCleanupScheduled_ = 0;
  roomCleanupCancelled_ = 0;
  return resultLocked(std::nullopt, false, false, clock_(), true);
}

// With an empty room key the session is looked up by client alone. An unknown session gives an
// empty object rather than an error.
json::Value RoomRuntime::getClientSession(const std::string& clientId, const std::string& roomKey) {
  MutexLock lock(mu_);
  const Session* s =
      roomKey.empty() ? findClientSessionLocked(clientId, "") : findSessionLocked(SessionKey{clientId, roomKey});
  json::Value out = json::Value::object();
  if (s == nullptr) return out;
  out["clientId"] = s->clientId;
  out["roomKey"] = s->roomKey;
  out["transportId"] = s->transportId;
  out["githubUsername"] = s->githubUsername;
  out["workspaceFolderPath"] = s->workspaceFolderPath;
  // The key is present even without a context, as null.
  out["authContext"] = s->authContext.is_object() ? json::deepCopy(s->authContext) : json::Value();
  out["connectedAtUnixMs"] = s->connectedAtUnixMs;
  out["lastActivityUnixMs"] = s->lastActivityUnixMs;
  out["lastPingUnixMs"] = s->lastPingUnixMs;
  out["messageCount"] = s->messageCount;
  out["pingCount"] = s->pingCount;
  return out;
}

std::vector<roomview::RoomRuntimeRepoRoomInfo> RoomRuntime::listRepoRooms(const std::string& authorTag,
                                                                const std::string& repoName) {
  MutexLock lock(mu_);
  // The closing colon keeps longer names out: "acme:app:" matches "acme:app:main" but not
  // "acme:app2:main".
  const std::string prefix = authorTag + ":" + repoName + ":";
  std::map<std::string, int64_t> counts;
  for (auto it = rooms_.lower_bound(prefix); it != rooms_.end() && hasPrefix(it->first, prefix); ++it) {
    // Rooms without members, such as those awaiting clean-up, are not listed.
    if (!it->second.clientIds.empty()) counts[it->first] = static_cast<int64_t>(it->second.clientIds.size());
  }
  if (cluster_) {
    for (const auto& info : cluster_->listRepoRooms(authorTag, repoName)) {
      auto [it, inserted] = counts.try_emplace(info.roomKey, info.clientCount);
      // The backplane's figure is a sum over all daemons, this one included, so adding it would
      // count local members twice. The larger wins: 3 here and 5 reported give 5, while 3 here and
      // 2 reported stay 3.
      if (!inserted && info.clientCount > it->second) it->second = info.clientCount;
    }
  }
  std::vector<roomview::RoomRuntimeRepoRoomInfo> out;
  out.reserve(counts.size());
  for (const auto& [key, count] : counts) out.push_back(roomview::RoomRuntimeRepoRoomInfo{key, count});
  return out;
}

// Does nothing when a backplane is already attached, whatever URL is passed. cluster_ is set only
// after start() succeeds, so a failure leaves the runtime working without one.
Result<BackplaneState> RoomRuntime::startBackplane(const std::string& instanceId, const std::string& redisUrl,
                                                   const std::string& channelPrefix) {
  MutexLock lock(mu_);
  if (cluster_) return BackplaneState{true, instanceId};
  REREV_ASSIGN_OR_RETURN(auto made, backplanes_(instanceId, redisUrl, channelPrefix));
  std::shared_ptr<RoomBackplane> backplane = std::move(made);
  if (!backplane) return BackplaneState{false, instanceId};
  REREV_RETURN_IF_ERROR(backplane->start());
  // At least 1, because nextWakeDelayLocked returns this period as a delay: 0 would have the
  // caller poll without pause, and -1 would read as no wake-up.
  backplanePollPeriodMs_ = config_.backplanePollIntervalMs > 0 ? config_.backplanePollIntervalMs : 1;
  cluster_ = std::move(backplane);
  // Rooms occupied before the backplane was attached have not been reported to it yet, so their
  // state is sent now.
  for (const auto& [key, room] : rooms_) {
    if (!room.clientIds.empty()) syncClusterRoomStateLocked(key);
  }
  return BackplaneState{true, instanceId};
}

// Detaches under the lock and stops outside it. Once the block ends, no call can reach the
// backplane through cluster_, and a slow stop does not hold up the runtime. Without a backplane
// this changes nothing.
BackplaneState RoomRuntime::stopBackplane() {
  std::shared_ptr<RoomBackplane> detached;
  {
    MutexLock lock(mu_);
    detached = std::move(cluster_);
    cluster_.reset();
  }
  if (detached) detached->stop();
  return BackplaneState{false, ""};
}

}  // namespace rerev::rooms
