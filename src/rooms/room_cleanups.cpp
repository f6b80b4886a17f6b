// Deferred clean-ups, the poll and the next wake-up delay.
#include <algorithm>
#include <tuple>

#include "common/text.h"
#include "rooms/room_runtime.h"

namespace rerev::rooms {

// Files at most one delayed leave per client and room. The leave itself happens in poll() once the
// deadline is reached, and only if the client then still has a session on the expected transport,
// when one was given.
RoomRuntimeResult RoomRuntime::scheduleDisconnectCleanup(const DisconnectCleanupParams& p) {
  MutexLock lock(mu_);
  const int64_t now = normalizeNow(p.nowUnixMs);
  if (p.clientId.empty()) return resultLocked(std::nullopt, false, false, now, false);
  std::string roomKey;
  // Without a matching session the room key stays empty; the entry is stored all the same, and
  // poll() looks the session up again by client and transport.
  if (const Session* s = findClientSessionLocked(p.clientId, p.expectedTransportId)) roomKey = s->roomKey;
  SessionKey key{p.clientId, roomKey};
  if (pendingDisconnects_.contains(key)) {
    // A zero delay leaves a waiting entry and its deadline as they are; any other delay replaces
    // the entry.
    if (p.delayMs == 0) return resultLocked(std::nullopt, false, false, now, false);
    cancelDisconnectCleanupByKeyLocked(key);
  }
  DisconnectCleanup entry;
  entry.clientId = p.clientId;
  entry.roomKey = roomKey;
  entry.expectedTransportId = p.expectedTransportId;
  entry.reason = p.reason;
  // A negative delay means due at once: with now at 5,000, a delay of 30,000 gives 35,000 and one
  // of -1 gives 5,000. Saturating keeps a huge delay from wrapping into the past.
  entry.deadlineUnixMs = saturatingAdd(now, std::max<int64_t>(p.delayMs, 0));
  entry.roomCleanupDelayMs = p.roomCleanupDelayMs;
  pendingDisconnects_[key] = std::move(entry);
  ++disconnectCleanupScheduled_;
  return resultLocked(std::nullopt, false, false, now, false);
}

RoomRuntimeResult RoomRuntime::cancelDisconnectCleanup(const std::string& clientId) {
  MutexLock lock(mu_);
  if (!clientId.empty()) {
    // Keys sort by client, then room, so the one with an empty room is the lowest a client can
    // have; the walk from there meets the client's entries for all rooms.
    auto it = pendingDisconnects_.lower_bound(SessionKey{clientId, std::string()});
    while (it != pendingDisconnects_.end() && it->first.first == clientId) {
      it = pendingDisconnects_.erase(it);
      ++disconnectCleanupCancelled_;
    }
  }
  return resultLocked(std::nullopt, false, false, clock_(), false);
}

// Whether the room is empty is not checked here but in poll(), when the deadline comes. Repeated
// calls follow the rule of scheduleDisconnectCleanup: zero keeps the waiting deadline, another
// delay replaces it.
RoomRuntimeResult RoomRuntime::scheduleRoomCleanup(const RoomCleanupParams& p) {
  MutexLock lock(mu_);
  const int64_t now = normalizeNow(p.nowUnixMs);
  if (p.roomKey.empty()) return resultLocked(std::nullopt, false, false, now, false);
  if (pendingRoomCleanup_.contains(p.roomKey)) {
    if (p.delayMs == 0) return resultLocked(std::nullopt, false, false, now, false);
    cancelRoomCleanupLocked(p.roomKey);
  }
  pendingRoomCleanup_[p.roomKey] = saturatingAdd(now, std::max<int64_t>(p.delayMs, 0));
  ++roomCleanupScheduled_;
  return resultLocked(std::nullopt, false, false, now, false);
}

RoomRuntimeResult RoomRuntime::cancelRoomCleanup(const std::string& roomKey) {
  MutexLock lock(mu_);
  if (!roomKey.empty()) cancelRoomCleanupLocked(roomKey);
  return resultLocked(std::nullopt, false, false, clock_(), false);
}

// Judges everything against a single now and returns the actions in the order of the steps. The
// order matters: leaves come before room clean-ups, so a room emptied in this poll whose clean-up
// is already due is deleted in the same call.
RoomRuntimeResult RoomRuntime::poll(int64_t nowUnixMs) {
  MutexLock lock(mu_);
  const int64_t now = normalizeNow(nowUnixMs);
  std::vector<roomview::RoomRuntimeAction> actions;
  auto append = [&](std::optional<std::vector<roomview::RoomRuntimeAction>> more) {
    if (!more) return;
    for (auto& a : *more) actions.push_back(std::move(a));
  };

  // 1. Events other daemons sent; they are not published again.
  if (cluster_) {
    for (auto& ev : cluster_->drainDispatches()) append(dispatchLocked(ev.roomKey, ev.excludeClientId, ev.payload));
  }

  // 2. Pings and time-outs. Only the session at hand can be removed, so the next
  // iterator stays valid.
  if (config_.serverPingEnabled) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      Session& s = it->second;
      if (s.awaitingPong) {
        if (s.lastPingUnixMs > 0 && saturatingSub(now, s.lastPingUnixMs) >= config_.connectionTimeoutMs) {
          // Copied because leaveLocked can erase the session that s refers to, and roomKey is
          // still needed after it.
          const std::string clientId = s.clientId, roomKey = s.roomKey, transportId = s.transportId;
          leaveLocked(clientId, roomKey, transportId, "timeout", now, 0, true, actions);
          syncClusterRoomStateLocked(roomKey);
        }
      } else if (saturatingSub(now, s.lastActivityUnixMs) >= config_.idlePingAfterMs &&
                 (s.lastPingUnixMs <= 0 || saturatingSub(now, s.lastPingUnixMs) >= config_.serverPingIntervalMs)) {
        // Sends later polls into the time-out branch instead of pinging again. With a time-out of
        // 120,000, a ping sent at 100,000 and still awaited ends the session at the first poll
        // from 220,000 on.
        s.awaitingPong = true;
        s.lastPingUnixMs = now;
        ++s.pingCount;
        roomview::RoomRuntimeAction ping;
        ping.kind = roomview::kActionSendPing;
        ping.clientId = s.clientId;
        ping.transportId = s.transportId;
        ping.roomKey = s.roomKey;
        json::Value payload = json::Value::object();
        payload["type"] = kPing;
        payload["timestamp"] = now;
        ping.payload = std::move(payload);
        actions.push_back(std::move(ping));
      }
      it = next;
    }
  }

  // 3. Due disconnect clean-ups, by deadline, then client id.
  std::vector<DisconnectCleanup> dueLeaves;
  for (auto it = pendingDisconnects_.begin(); it != pendingDisconnects_.end();) {
    if (it->second.deadlineUnixMs <= now) {
      // Due entries leave the map before any of them is acted on, so whatever leaveLocked does to
      // pendingDisconnects_ cannot upset this loop.
      dueLeaves.push_back(std::move(it->second));
      it = pendingDisconnects_.erase(it);
    } else {
      ++it;
    }
  }
  // The stable sort keeps entries with equal deadline and client in map order, which is by room.
  std::stable_sort(dueLeaves.begin(), dueLeaves.end(), [](const DisconnectCleanup& a, const DisconnectCleanup& b) {
    return std::tie(a.deadlineUnixMs, a.clientId) < std::tie(b.deadlineUnixMs, b.clientId);
  });
  for (const auto& entry : dueLeaves) {
    Session* s = findSessionLocked(SessionKey{entry.clientId, entry.roomKey});
    // The client may no longer be in the room noted at scheduling, or none was noted; the
    // transport then decides which session is meant.
    if (s == nullptr) s = findClientSessionLocked(entry.clientId, entry.expectedTransportId);
    if (s == nullptr) continue;
    // A session on another transport means the client has connected anew, so the old connection's
    // clean-up must not remove it.
    if (!entry.expectedTransportId.empty() && s->transportId != entry.expectedTransportId) continue;
    const std::string roomKey = s->roomKey;
    leaveLocked(entry.clientId, roomKey, entry.expectedTransportId, entry.reason, now, entry.roomCleanupDelayMs, true,
                actions);
    syncClusterRoomStateLocked(roomKey);
  }

  // 4. Due room clean-ups, those stored above included, by deadline, then room key.
  std::vector<std::pair<int64_t, std::string>> dueRooms;
  for (auto it = pendingRoomCleanup_.begin(); it != pendingRoomCleanup_.end();) {
    if (it->second <= now) {
      dueRooms.emplace_back(it->second, it->first);
      it = pendingRoomCleanup_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(dueRooms.begin(), dueRooms.end());
  for (const auto& [deadline, roomKey] : dueRooms) {
    auto room = rooms_.find(roomKey);
    // Someone may have joined since the clean-up was scheduled; an occupied room stays, and its
    // deadline is already dropped.
    if (room == rooms_.end() || !room->second.clientIds.empty()) continue;
    rooms_.erase(room);
    // The callback runs with mu_ held and after the room has left rooms_.
    if (onRoomRemoved_) onRoomRemoved_(roomKey);
    roomview::RoomRuntimeAction deleted;
    deleted.kind = roomview::kActionRoomDeleted;
    deleted.roomKey = roomKey;
    actions.push_back(std::move(deleted));
  }
  return resultLocked(std::move(actions), false, false, now, false);
}

// Milliseconds until the next poll has work: 0 when it is already due, -1 when nothing is waiting
// and there is no backplane. The instants must mirror the conditions in poll(), or the caller
// would wake too early or too late.
int64_t RoomRuntime::nextWakeDelayLocked(int64_t now) {
  if (cluster_ && cluster_->hasPendingDispatches()) return 0;
  std::optional<int64_t> earliest;
  auto consider = [&](int64_t instant) {
    if (!earliest || instant < *earliest) earliest = instant;
  };
  for (const auto& [key, entry] : pendingDisconnects_) consider(entry.deadlineUnixMs);
  for (const auto& [key, deadline] : pendingRoomCleanup_) consider(deadline);
  if (config_.serverPingEnabled) {
    for (const auto& [key, s] : sessions_) {
      if (s.awaitingPong && s.lastPingUnixMs > 0) {
        consider(saturatingAdd(s.lastPingUnixMs, config_.connectionTimeoutMs));
      } else {
        int64_t instant = saturatingAdd(s.lastActivityUnixMs, config_.idlePingAfterMs);
        // A ping needs both waits to be over, hence the later instant. With both settings at
        // 15,000, activity at 10,000 and a ping at 20,000 give max(25,000, 35,000) = 35,000.
        if (s.lastPingUnixMs > 0) instant = std::max(instant, saturatingAdd(s.lastPingUnixMs, config_.serverPingIntervalMs));
        consider(instant);
      }
    }
  }
  // Overdue instants are raised to 0, so that a negative difference is not mistaken for the -1
  // below.
  if (earliest) return std::max<int64_t>(saturatingSub(*earliest, now), 0);
  if (cluster_) return backplanePollPeriodMs_;
  return -1;
}

roomview::RoomRuntimeStats RoomRuntime::statsLocked(int64_t now) {
  roomview::RoomRuntimeStats st;
  st.activeRoomCount = static_cast<int64_t>(rooms_.size());
  st.activeSessionCount = static_cast<int64_t>(sessions_.size());
  st.pendingDisconnectCleanupTasks = static_cast<int64_t>(pendingDisconnects_.size());
  st.pendingRoomCleanupTasks = static_cast<int64_t>(pendingRoomCleanup_.size());
  st.disconnectCleanupScheduled = disconnectCleanupScheduled_;
  st.disconnectCleanupCancelled = disconnectCleanupCancelled_;
  st.roomCleanupScheduled = roomCleanupScheduled_;
  st.roomCleanupCancelled = roomCleanupCancelled_;
  st.nextWakeDelayMs = nextWakeDelayLocked(now);
  return st;
}

// Builds the answer of the public calls. The stats are taken here, after the caller's changes, so
// the counts and wake-up delay already reflect them. If the snapshot cannot be written as JSON,
// the result simply goes out without it.
RoomRuntimeResult RoomRuntime::resultLocked(std::optional<std::vector<roomview::RoomRuntimeAction>> actions, bool joined,
                                            bool left, int64_t now, bool withSnapshot) {
  RoomRuntimeResult r;
  r.actions = std::move(actions);
  if (withSnapshot) {
    auto raw = json::toRaw(snapshotLocked());
    if (raw) r.snapshot = std::move(*raw);
  }
  r.stats = statsLocked(now);
  r.joined = joined;
  r.left = left;
  return r;
}

}  // namespace rerev::rooms
