#pragma once
// The seam between the room runtime and a backplane that lets several daemons share
// rooms. The runtime publishes its notices and dispatches through it, syncs the
// presence count and owner lease of every room it changes, drains the dispatch events
// that other daemons sent at each poll, and merges the rooms other daemons report.
//
// Every call but `start` and `stop` is made with the runtime's lock held, so an
// implementation bounds its own waits and never calls back into the runtime.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "roomview/repo_rooms.h"

namespace rerev::rooms {

// A dispatch another daemon published, queued for this daemon's next poll.
struct BackplaneDispatchEvent {
  std::string roomKey;
  std::string excludeClientId;
  json::Value payload;  // a JSON object, or null
};

class RoomBackplane {
 public:
  virtual ~RoomBackplane() = default;

  // Subscribes; an error leaves the backplane unusable and it is discarded.
  virtual Status start() = 0;
  // Ends the subscription and closes the connections; made without the runtime's lock.
  virtual void stop() = 0;

  // Errors of these are ignored by the runtime; presence and deliveries in this daemon
  // proceed as without a backplane.
  virtual Status publishDispatch(const std::string& roomKey, const std::string& excludeClientId,
                                 const json::Value& payload) = 0;
  virtual Status upsertRoomCount(const std::string& roomKey, int64_t count) = 0;
  virtual Status refreshOwnerLease(const std::string& roomKey) = 0;
  virtual Status releaseOwnerLease(const std::string& roomKey) = 0;

  // The rooms of a repository with their member counts summed over all daemons;
  // nothing when the backplane cannot be read.
  virtual std::vector<roomview::RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string& authorTag,
                                                             const std::string& repoName) = 0;

  // Takes and empties the queue of received events, in arrival order.
  virtual std::vector<BackplaneDispatchEvent> drainDispatches() = 0;
  virtual bool hasPendingDispatches() = 0;

  // Called, from the backplane's own thread and with none of its locks held, each time
  // it queues an event. Set before start. The room runtime sets none: queued events wait
  // for the next poll, which the room-runtime task's timer runs within the poll period.
  virtual void setOnQueued(std::function<void()> onQueued) { (void)onQueued; }
};

// Makes the backplane for (instance id, Redis URL, channel prefix): null for a blank
// URL, an error for one it cannot use.
using BackplaneFactory = std::function<Result<std::shared_ptr<RoomBackplane>>(
    const std::string& instanceId, const std::string& redisUrl, const std::string& channelPrefix)>;

// The factory of a daemon built without a backplane: a blank URL gives none, any
// other URL fails.
BackplaneFactory noBackplaneFactory();

}  // namespace rerev::rooms
