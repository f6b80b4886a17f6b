#pragma once
// The in-memory room runtime: who is present in which room over which transport, with
// pings, time-outs and deferred clean-ups. It never talks to clients: every operation
// returns actions for the host to carry out. One lock guards all of it and is held for
// whole operations, including the backplane's calls and the room-removed callback.
//
// Lookups of a client's session without a room key take the session with the smallest
// room key in byte order, so no answer depends on the order of the maps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rooms/room_backplane.h"
#include "rooms/room_config.h"
#include "rooms/room_requests.h"
#include "rooms/room_snapshot.h"
#include "roomview/repo_rooms.h"
#include "rooms/room_runtime_result.h"

namespace rerev::rooms {

// The presence notice's type word and events.
inline constexpr const char* kRoomUpdate = "room_update";
inline constexpr const char* kPing = "ping";

class RoomRuntime : public roomview::RepoRoomLister {
 public:
  // The process's runtime: configuration from the environment, the wall clock, no
  // backplane available.
  RoomRuntime();
  RoomRuntime(RoomRuntimeConfig config, MillisClock clock, BackplaneFactory backplanes = noBackplaneFactory());
  // Stops an attached backplane first: its thread may still call the hook.
  ~RoomRuntime();
  RoomRuntime(const RoomRuntime&) = delete;
  RoomRuntime& operator=(const RoomRuntime&) = delete;

  // Presence.
  Result<RoomRuntimeResult> join(const JoinParams& p);
  Result<RoomRuntimeResult> leave(const LeaveParams& p);
  RoomRuntimeResult touch(const std::string& clientId, const std::string& roomKey, int64_t nowUnixMs);
  RoomRuntimeResult recordMessage(const std::string& clientId, const std::string& roomKey, int64_t nowUnixMs);
  RoomRuntimeResult recordPing(const std::string& clientId, const std::string& roomKey, int64_t nowUnixMs);
  RoomRuntimeResult recordPong(const std::string& clientId, const std::string& roomKey, int64_t nowUnixMs);
  RoomRuntimeResult dispatch(const DispatchParams& p);
  void setOnRoomRemoved(std::function<void(const std::string& roomKey)> callback);
  // The backplane's poll period while one is attached: the task never sleeps longer.
  std::optional<int64_t> backplanePollPeriodMs();

  // Clean-ups and the poll.
  RoomRuntimeResult scheduleDisconnectCleanup(const DisconnectCleanupParams& p);
  RoomRuntimeResult cancelDisconnectCleanup(const std::string& clientId);
  RoomRuntimeResult scheduleRoomCleanup(const RoomCleanupParams& p);
  RoomRuntimeResult cancelRoomCleanup(const std::string& roomKey);
  RoomRuntimeResult poll(int64_t nowUnixMs);

  // Queries and control.
  RoomRuntimeResult snapshot();
  // The statistics of snapshot() alone, without building the snapshot.
  roomview::RoomRuntimeStats stats();
  RoomRuntimeResult debugSnapshot();
  RoomRuntimeResult reset();
  // The eleven-member session object, or {} when there is no such session.
  json::Value getClientSession(const std::string& clientId, const std::string& roomKey);
  std::vector<roomview::RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string& authorTag,
                                                     const std::string& repoName) override;
  Result<BackplaneState> startBackplane(const std::string& instanceId, const std::string& redisUrl,
                                        const std::string& channelPrefix);
  BackplaneState stopBackplane();

  const RoomRuntimeConfig& config() const { return config_; }
  // The runtime's current time in unix milliseconds.
  int64_t nowMs() const { return clock_(); }

 private:
  struct Session {
    std::string clientId;
    std::string roomKey;
    std::string transportId;
    std::string githubUsername;
    json::Value authContext;  // null when none
    std::string workspaceFolderPath;
    int64_t connectedAtUnixMs = 0;
    int64_t lastActivityUnixMs = 0;
    int64_t lastPingUnixMs = 0;
    bool awaitingPong = false;
    int64_t messageCount = 0;
    int64_t pingCount = 0;
  };
  struct Room {
    std::set<std::string> clientIds;
  };
  struct DisconnectCleanup {
    std::string clientId;
    std::string roomKey;
    std::string expectedTransportId;
    std::string reason;
    int64_t deadlineUnixMs = 0;
    int64_t roomCleanupDelayMs = 0;
  };
  // (client id, room key): a pair, so no byte of either can make two keys collide.
  using SessionKey = std::pair<std::string, std::string>;
  enum class TouchKind { kTouch, kMessage, kPing, kPong };

  int64_t normalizeNow(int64_t nowUnixMs) const { return nowUnixMs > 0 ? nowUnixMs : clock_(); }

  RoomRuntimeResult touchFamily(TouchKind kind, const std::string& clientId, const std::string& roomKey,
                                int64_t nowUnixMs) EXCLUDES(mu_);

  // All below run with mu_ held.
  Session* findSessionLocked(const SessionKey& key) REQUIRES(mu_);
  // The client's session over `transport` (any session when it is empty), smallest
  // room key first; null when there is none.
  Session* findClientSessionLocked(const std::string& clientId, const std::string& transport) REQUIRES(mu_);
  void joinLocked(const JoinParams& p, int64_t now, std::vector<roomview::RoomRuntimeAction>& actions) REQUIRES(mu_);
  // The leave step; returns false when no session was found or the transport differed.
  bool leaveLocked(const std::string& clientId, const std::string& roomKey, const std::string& expectedTransport,
                   const std::string& reason, int64_t now, int64_t roomCleanupDelayMs, bool closeTransport,
                   std::vector<roomview::RoomRuntimeAction>& actions) REQUIRES(mu_);
  // Null when the room is unknown. The deliveries share one copy of the payload.
  std::optional<std::vector<roomview::RoomRuntimeAction>> dispatchLocked(const std::string& roomKey,
                                                                         const std::string& excludeClientId,
                                                                         const json::Value& payload) REQUIRES(mu_);
  void publishDispatchLocked(const std::string& roomKey, const std::string& excludeClientId, const json::Value& payload)
      REQUIRES(mu_);
  void syncClusterRoomStateLocked(const std::string& roomKey) REQUIRES(mu_);
  std::vector<std::string> sortedRoomClientIdsLocked(const std::string& roomKey) const REQUIRES(mu_);
  json::Value roomUpdateNotice(const std::string& roomKey, const char* event, const std::string& clientId,
                               const std::string& githubUsername, int64_t now) const REQUIRES(mu_);
  void cancelDisconnectCleanupByKeyLocked(const SessionKey& key) REQUIRES(mu_);
  void cancelRoomCleanupLocked(const std::string& roomKey) REQUIRES(mu_);
  int64_t nextWakeDelayLocked(int64_t now) REQUIRES(mu_);
  roomview::RoomRuntimeStats statsLocked(int64_t now) REQUIRES(mu_);
  RoomRuntimeResult resultLocked(std::optional<std::vector<roomview::RoomRuntimeAction>> actions, bool joined,
                                 bool left, int64_t now, bool withSnapshot) REQUIRES(mu_);
  RoomRuntimeSnapshot snapshotLocked() const REQUIRES(mu_);

  const RoomRuntimeConfig config_;
  const MillisClock clock_;
  const BackplaneFactory backplanes_;

  mutable Mutex mu_;
  std::map<std::string, Room> rooms_ GUARDED_BY(mu_);
  std::map<SessionKey, Session> sessions_ GUARDED_BY(mu_);
  std::map<SessionKey, DisconnectCleanup> pendingDisconnects_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> pendingRoomCleanup_ GUARDED_BY(mu_);  // room key -> deadline
  std::shared_ptr<RoomBackplane> cluster_ GUARDED_BY(mu_);
  int64_t backplanePollPeriodMs_ GUARDED_BY(mu_) = 0;
  std::function<void(const std::string&)> onRoomRemoved_ GUARDED_BY(mu_);
  int64_t disconnectCleanupScheduled_ GUARDED_BY(mu_) = 0;
  int64_t disconnectCleanupCancelled_ GUARDED_BY(mu_) = 0;
  int64_t roomCleanupScheduled_ GUARDED_BY(mu_) = 0;
  int64_t roomCleanupCancelled_ GUARDED_BY(mu_) = 0;
};

}  // namespace rerev::rooms
