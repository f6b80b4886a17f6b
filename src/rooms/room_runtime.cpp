// Presence: joins, leaves, the touch family and dispatches.
#include "rooms/room_runtime.h"

#include "common/clock.h"
#include "common/logger.h"
#include "common/text.h"

namespace rerev::rooms {

namespace {

// The object test comes first because a non-empty array or string is not empty() either. The
// answer decides both whether an auth context is kept and whether a payload is copied and
// published.
bool hasMembers(const json::Value& v) { return v.is_object() && !v.empty(); }

// The auth context kept for a session: a copy, or none when it has no members.
json::Value authContextCopy(const json::Value& v) { return hasMembers(v) ? json::deepCopy(v) : json::Value(); }

}  // namespace

RoomRuntime::RoomRuntime() : RoomRuntime(loadRoomRuntimeConfig(), systemMillisClock()) {}

RoomRuntime::RoomRuntime(RoomRuntimeConfig config, MillisClock clock, BackplaneFactory backplanes)
    : config_(config), clock_(std::move(clock)), backplanes_(std::move(backplanes)) {}

RoomRuntime::~RoomRuntime() { stopBackplane(); }

// The stored period counts only while cluster_ is set, so a leftover value is never reported.
std::optional<int64_t> RoomRuntime::backplanePollPeriodMs() {
  MutexLock lock(mu_);
  if (!cluster_) return std::nullopt;
  return backplanePollPeriodMs_;
}

// The callback is run with mu_ held, so it must not call a method of this runtime that takes the
// lock.
void RoomRuntime::setOnRoomRemoved(std::function<void(const std::string& roomKey)> callback) {
  MutexLock lock(mu_);
  onRoomRemoved_ = std::move(callback);
}

// The pointer leads into the map: it survives changes to other sessions but dangles once this
// session is erased, and it may be used only while mu_ is held.
RoomRuntime::Session* RoomRuntime::findSessionLocked(const SessionKey& key) {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : &it->second;
}

RoomRuntime::Session* RoomRuntime::findClientSessionLocked(const std::string& clientId,
                                                          const std::string& transport) {
  // An empty room key sorts before all others, so the walk starts at the client's first session
  // and ends at the next client id. With keys (c1,a), (c1,b) and (c2,a), a search for c1 visits
  // the first two.
  for (auto it = sessions_.lower_bound(SessionKey{clientId, std::string()});
       it != sessions_.end() && it->first.first == clientId; ++it) {
    if (transport.empty() || it->second.transportId == transport) return &it->second;
  }
  return nullptr;
}

std::vector<std::string> RoomRuntime::sortedRoomClientIdsLocked(const std::string& roomKey) const {
  auto it = rooms_.find(roomKey);
  if (it == rooms_.end()) return {};
  return {it->second.clientIds.begin(), it->second.clientIds.end()};
}

// Lists the members as they are at the call, so callers change the membership first: a "joined"
// notice includes the newcomer and a "left" notice no longer includes the leaver.
json::Value RoomRuntime::roomUpdateNotice(const std::string& roomKey, const char* event, const std::string& clientId,
                                          const std::string& githubUsername, int64_t now) const {
  json::Value notice = json::Value::object();
  notice["type"] = kRoomUpdate;
  notice["timestamp"] = now;
  notice["clients"] = json::Value::array();
  for (auto& id : sortedRoomClientIdsLocked(roomKey)) notice["clients"].push_back(id);
  notice["event"] = event;
  notice["clientId"] = clientId;
  notice["githubUsername"] = githubUsername;
  return notice;
}

// An unknown room gives nullopt, while a known room with nobody to deliver to gives an empty list.
// Callers pass that difference on to the host.
std::optional<std::vector<roomview::RoomRuntimeAction>> RoomRuntime::dispatchLocked(const std::string& roomKey,
                                                                                    const std::string& excludeClientId,
                                                                                    const json::Value& payload) {
  auto room = rooms_.find(roomKey);
  if (room == rooms_.end()) return std::nullopt;
  std::vector<roomview::RoomRuntimeAction> actions;
  actions.reserve(room->second.clientIds.size());
  // Every member gets the one copy of the payload, encoded at most once for all of them.
  roomview::DeliveryPayload shared;
  if (hasMembers(payload)) shared = json::deepCopy(payload);
  for (const auto& clientId : room->second.clientIds) {  // a std::set: ascending by byte value
    if (!excludeClientId.empty() && clientId == excludeClientId) continue;
    // The transport id comes from the session, so a member without one cannot be addressed and is
    // passed over.
    const Session* session = findSessionLocked(SessionKey{clientId, roomKey});
    if (session == nullptr) continue;
    roomview::RoomRuntimeAction a;
    a.kind = roomview::kActionDeliver;
    a.clientId = clientId;
    a.transportId = session->transportId;
    a.roomKey = roomKey;
    a.payload = shared;
    actions.push_back(std::move(a));
  }
  return actions;
}

void RoomRuntime::publishDispatchLocked(const std::string& roomKey, const std::string& excludeClientId,
                                        const json::Value& payload) {
  // An unknown local room is no reason to stop here, since other daemons may have members in it.
  if (!cluster_ || isBlank(roomKey) || !hasMembers(payload)) return;
  // The local members have it already; the other daemons' members lose it.
  if (auto st = cluster_->publishDispatch(roomKey, excludeClientId, payload); !st) {
    log::warn("room backplane could not publish a dispatch", {{"roomKey", roomKey}, {"err", st.error().text()}});
  }
}

void RoomRuntime::syncClusterRoomStateLocked(const std::string& roomKey) {
  if (!cluster_ || isBlank(roomKey)) return;
  auto room = rooms_.find(roomKey);
  // A room missing from the map counts as zero. With two members the count 2 is stored and the
  // owner lease refreshed; when the last one leaves, 0 is stored and the lease released. Failures
  // are ignored, and the next touch or leave naming the room writes the state again.
  const int64_t count = room == rooms_.end() ? 0 : static_cast<int64_t>(room->second.clientIds.size());
  ignoreFailure(cluster_->upsertRoomCount(roomKey, count));
  if (count <= 0) {
    ignoreFailure(cluster_->releaseOwnerLease(roomKey));
  } else {
    ignoreFailure(cluster_->refreshOwnerLease(roomKey));
  }
}

void RoomRuntime::cancelDisconnectCleanupByKeyLocked(const SessionKey& key) {
  // The counter moves only when an entry was really pending, so repeated cancels count once.
  if (pendingDisconnects_.erase(key) > 0) ++disconnectCleanupCancelled_;
}

void RoomRuntime::cancelRoomCleanupLocked(const std::string& roomKey) {
  if (pendingRoomCleanup_.erase(roomKey) > 0) ++roomCleanupCancelled_;
}

// Expects checked ids and no session under this key that still needs a "left" notice, since the
// entry is overwritten. The member is added before the notice is built, so the room exists for
// dispatchLocked and the newcomer is on the list.
void RoomRuntime::joinLocked(const JoinParams& p, int64_t now, std::vector<roomview::RoomRuntimeAction>& actions) {
  rooms_[p.roomKey].clientIds.insert(p.clientId);
  SessionKey key{p.clientId, p.roomKey};
  cancelDisconnectCleanupByKeyLocked(key);
  // Without this, a deadline set when the room emptied would stay pending although it has a member
  // again.
  cancelRoomCleanupLocked(p.roomKey);

  // A fresh session starts with zero message and ping counts and no awaited pong, even when it
  // replaces an earlier one.
  Session s;
  s.clientId = p.clientId;
  s.roomKey = p.roomKey;
  s.transportId = p.transportId;
  s.githubUsername = p.githubUsername;
  s.authContext = authContextCopy(p.authContext.value);
  s.workspaceFolderPath = p.workspaceFolderPath;
  s.connectedAtUnixMs = now;
  s.lastActivityUnixMs = now;
  sessions_[key] = std::move(s);

  json::Value notice = roomUpdateNotice(p.roomKey, "joined", p.clientId, p.githubUsername, now);
  if (auto delivered = dispatchLocked(p.roomKey, p.clientId, notice)) {
    for (auto& a : *delivered) actions.push_back(std::move(a));
  }
  publishDispatchLocked(p.roomKey, p.clientId, notice);
}

Result<RoomRuntimeResult> RoomRuntime::join(const JoinParams& p) {
  if (p.clientId.empty()) return fail("clientId is required");
  if (p.roomKey.empty()) return fail("roomKey is required");
  MutexLock lock(mu_);
  const int64_t now = normalizeNow(p.nowUnixMs);
  SessionKey key{p.clientId, p.roomKey};
  Session* existing = findSessionLocked(key);
  // A repeated join over the same transport keeps the stored username, auth context and folder,
  // sends no notice and returns null actions, though joined is still true.
  if (existing != nullptr && existing->transportId == p.transportId) {
    existing->lastActivityUnixMs = now;
    cancelDisconnectCleanupByKeyLocked(key);
    cancelRoomCleanupLocked(p.roomKey);
    return resultLocked(std::nullopt, true, false, now, false);
  }
  // Both steps of a replacement append here, so order is kept. If c1 on t1 shares a room with c2
  // and joins again on t2, the list is: "left" to c2, close t1, "joined" to c2. The pointer
  // `existing` is dead after leaveLocked, which erases its entry. If c1 was alone, the leave may
  // schedule a room clean-up that the join cancels at once, raising both counters.
  std::vector<roomview::RoomRuntimeAction> actions;
  if (existing != nullptr) {
    // Another transport replaces the session; the member count does not change.
    leaveLocked(p.clientId, p.roomKey, "", "client_closed", now, p.roomCleanupDelayMs, true, actions);
    joinLocked(p, now, actions);
  } else {
    joinLocked(p, now, actions);
    syncClusterRoomStateLocked(p.roomKey);
  }
  return resultLocked(std::move(actions), true, false, now, false);
}

bool RoomRuntime::leaveLocked(const std::string& clientId, const std::string& roomKey,
                              const std::string& expectedTransport, const std::string& reason, int64_t now,
                              int64_t roomCleanupDelayMs, bool closeTransport,
                              std::vector<roomview::RoomRuntimeAction>& actions) {
  Session* found = roomKey.empty() ? findClientSessionLocked(clientId, expectedTransport)
                                   : findSessionLocked(SessionKey{clientId, roomKey});
  if (found == nullptr) return false;
  // Needed for the lookup by room key, which does not look at the transport.
  if (!expectedTransport.empty() && found->transportId != expectedTransport) return false;

  // Taken out before the erase because the notice, the close action and the clean-up below still
  // need its room key, username and transport. Later keys use session.roomKey, as the roomKey
  // argument may be empty.
  Session session = std::move(*found);
  sessions_.erase(SessionKey{clientId, session.roomKey});
  cancelDisconnectCleanupByKeyLocked(SessionKey{clientId, session.roomKey});
  auto room = rooms_.find(session.roomKey);
  if (room != rooms_.end()) room->second.clientIds.erase(clientId);

  json::Value notice = roomUpdateNotice(session.roomKey, "left", clientId, session.githubUsername, now);
  // Nobody needs excluding, as the leaver is already out of the member set.
  if (auto delivered = dispatchLocked(session.roomKey, "", notice)) {
    for (auto& a : *delivered) actions.push_back(std::move(a));
  }
  publishDispatchLocked(session.roomKey, "", notice);

  if (closeTransport) {
    roomview::RoomRuntimeAction close;
    close.kind = roomview::kActionCloseTransport;
    close.clientId = clientId;
    close.transportId = session.transportId;
    close.reason = reason;
    actions.push_back(std::move(close));
  }
  // The iterator is still valid because dispatching does not change rooms_. The emptied room stays
  // in the map; only a deadline is recorded, replacing an earlier one. Leaving at 1000 with a
  // delay of 500 makes it due at 1500.
  if (room != rooms_.end() && room->second.clientIds.empty() && roomCleanupDelayMs >= 0) {
    pendingRoomCleanup_[session.roomKey] = saturatingAdd(now, roomCleanupDelayMs);
    ++roomCleanupScheduled_;
  }
  return true;
}

Result<RoomRuntimeResult> RoomRuntime::leave(const LeaveParams& p) {
  if (p.clientId.empty()) return fail("clientId is required");
  MutexLock lock(mu_);
  const int64_t now = normalizeNow(p.nowUnixMs);
  std::string roomKey = p.roomKey;
  // Resolved before the leave, because afterwards the session that names the room is gone and the
  // backplane's count could not be updated.
  if (roomKey.empty()) {
    if (const Session* s = findClientSessionLocked(p.clientId, p.expectedTransportId)) roomKey = s->roomKey;
  }
  std::vector<roomview::RoomRuntimeAction> actions;
  const bool found = leaveLocked(p.clientId, roomKey, p.expectedTransportId, p.reason, now, p.roomCleanupDelayMs,
                                 p.closeTransport, actions);
  // Runs even when no session was removed, which then just writes the room's current count again.
  if (!roomKey.empty()) syncClusterRoomStateLocked(roomKey);
  std::optional<std::vector<roomview::RoomRuntimeAction>> list;
  // The result says left in either case; null actions show that no session was removed, while an
  // empty list means one was removed with nothing for the host to do.
  if (found) list = std::move(actions);
  return resultLocked(std::move(list), false, true, now, false);
}

// With a room key it updates that one session, without one every session of the client. An empty
// or unknown client id changes nothing, and the caller still gets the statistics.
RoomRuntimeResult RoomRuntime::touchFamily(TouchKind kind, const std::string& clientId, const std::string& roomKey,
                                           int64_t nowUnixMs) {
  MutexLock lock(mu_);
  const int64_t now = normalizeNow(nowUnixMs);
  auto apply = [&](Session& s) REQUIRES(mu_) {
    s.lastActivityUnixMs = now;
    switch (kind) {
      case TouchKind::kMessage: ++s.messageCount; break;
      case TouchKind::kPing: ++s.pingCount; break;
      case TouchKind::kPong: s.awaitingPong = false; break;
      case TouchKind::kTouch: break;
    }
    // Activity in a room also renews its member count and owner lease on the backplane.
    syncClusterRoomStateLocked(s.roomKey);
  };
  if (!clientId.empty()) {
    if (!roomKey.empty()) {
      if (Session* s = findSessionLocked(SessionKey{clientId, roomKey})) apply(*s);
    } else {
      for (auto it = sessions_.lower_bound(SessionKey{clientId, std::string()});
           it != sessions_.end() && it->first.first == clientId; ++it) {
        apply(it->second);
      }
    }
  }
  return resultLocked(std::nullopt, false, false, now, false);
}

RoomRuntimeResult RoomRuntime::touch(const std::string& clientId, const std::string& roomKey, int64_t nowUnixMs) {
  return touchFamily(TouchKind::kTouch, clientId, roomKey, nowUnixMs);
}
RoomRuntimeResult RoomRuntime::recordMessage(const std::string& clientId, const std::string& roomKey,
                                             int64_t nowUnixMs) {
  return touchFamily(TouchKind::kMessage, clientId, roomKey, nowUnixMs);
}
RoomRuntimeResult RoomRuntime::recordPing(const std::string& clientId, const std::string& roomKey,
                                          int64_t nowUnixMs) {
  return touchFamily(TouchKind::kPing, clientId, roomKey, nowUnixMs);
}
RoomRuntimeResult RoomRuntime::recordPong(const std::string& clientId, const std::string& roomKey,
                                          int64_t nowUnixMs) {
  return touchFamily(TouchKind::kPong, clientId, roomKey, nowUnixMs);
}

// Publishes even when the room is unknown here, in which case the local actions are null. The time
// comes from the clock because the parameters carry none.
RoomRuntimeResult RoomRuntime::dispatch(const DispatchParams& p) {
  MutexLock lock(mu_);
  auto actions = dispatchLocked(p.roomKey, p.excludeClientId, p.payload.value);
  publishDispatchLocked(p.roomKey, p.excludeClientId, p.payload.value);
  return resultLocked(std::move(actions), false, false, clock_(), false);
}

}  // namespace rerev::rooms
