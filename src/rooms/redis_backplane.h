#pragma once
// The Redis room backplane: the room runtime's link to daemons that share its rooms
// through one Redis server. Local dispatches are published on "P:dispatch"; a
// subscriber thread queues the dispatches of other daemons for the next poll; each
// room's member count per daemon lives in the hash "P:presence:<room>", and the owner
// of a room holds "P:owner:<room>" (30 s lease).
//
// Threads and locks: the command connection has its own leaf lock; `mu_` guards the
// queue; the subscriber thread takes only `mu_` (never the room runtime's lock), and
// reconnects with back-off after a lost connection until `stop`.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "common/record.h"
#include "common/record_stream.h"
#include "rooms/redis_connection.h"
#include "rooms/redis_url.h"
#include "rooms/room_backplane.h"

namespace rerev::rooms {

// The message on the dispatch channel.
struct RoomClusterDispatchEvent {
  std::string originInstanceId;
  std::string roomKey;
  std::string excludeClientId;
  json::Value payload;  // an object, or null

  static constexpr auto fields() {
    using R = RoomClusterDispatchEvent;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("originInstanceId", &R::originInstanceId), field("roomKey", &R::roomKey),
                        field("excludeClientId", &R::excludeClientId, kOmitEmpty),
                        field("payload", &R::payload, kOmitEmpty)};
  }
};

inline constexpr std::chrono::milliseconds kRedisTimeout{1500};
inline constexpr int kOwnerLeaseSeconds = 30;
inline constexpr size_t kMaxPendingDispatches = 10000;

class RoomRuntimeCluster final : public RoomBackplane {
 public:
  // A blank prefix gives "zenk:room".
  RoomRuntimeCluster(std::string instanceId, RedisEndpoint endpoint, std::string channelPrefix);
  ~RoomRuntimeCluster() override;

  Status start() override EXCLUDES(mu_);
  void stop() override EXCLUDES(mu_);

  Status publishDispatch(const std::string& roomKey, const std::string& excludeClientId,
                         const json::Value& payload) override;
  Status upsertRoomCount(const std::string& roomKey, int64_t count) override;
  Status refreshOwnerLease(const std::string& roomKey) override;
  Status releaseOwnerLease(const std::string& roomKey) override;
  std::vector<roomview::RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string& authorTag,
                                                     const std::string& repoName) override;
  std::vector<BackplaneDispatchEvent> drainDispatches() override EXCLUDES(mu_);
  bool hasPendingDispatches() override EXCLUDES(mu_);
  void setOnQueued(std::function<void()> onQueued) override;

  const std::string& prefix() const { return prefix_; }
  const std::string& instanceId() const { return instanceId_; }

  // For tests: how many times the subscriber has (re)subscribed.
  int64_t subscriptions() const EXCLUDES(mu_);

 private:
  std::string channel() const { return prefix_ + ":dispatch"; }
  Result<RedisContextPtr> subscribe();
  void readLoop(RedisContextPtr ctx) EXCLUDES(mu_);
  void queue(RoomClusterDispatchEvent event) EXCLUDES(mu_);

  const std::string instanceId_;
  const RedisEndpoint endpoint_;
  const std::string prefix_;
  RedisConnection commands_;
  std::function<void()> onQueued_;  // set before start, read by the subscriber thread

  mutable Mutex mu_;
  CondVar cv_;  // wakes the subscriber's back-off wait at stop
  std::deque<BackplaneDispatchEvent> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  redisContext* live_ GUARDED_BY(mu_) = nullptr;  // the subscriber's context while it reads
  int64_t subscriptions_ GUARDED_BY(mu_) = 0;
  std::thread reader_;  // started under mu_ by start(), joined by stop()
};

// The daemon's backplane factory: null for a blank URL, an error for a URL that cannot
// be used (never showing its password).
BackplaneFactory redisBackplaneFactory();

}  // namespace rerev::rooms
