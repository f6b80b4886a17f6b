#pragma once
// A backplane that records what the room runtime asks of it and answers from what a
// test put in, standing in for other daemons.
#include <string>
#include <vector>

#include "rooms/room_backplane.h"

namespace rerev::rooms::testing {

class RecordingBackplane : public RoomBackplane {
 public:
  Status start() override {
    ++starts;
    if (!startError.empty()) return fail(startError);
    return {};
  }
  void stop() override { ++stops; }
  Status publishDispatch(const std::string& roomKey, const std::string& excludeClientId,
                         const json::Value& payload) override {
    calls.push_back("publish " + roomKey + " " + excludeClientId + " " + payload.value("type", std::string()));
    return {};
  }
  Status upsertRoomCount(const std::string& roomKey, int64_t count) override {
    calls.push_back("count " + roomKey + " " + std::to_string(count));
    return fail("redis down");  // errors are ignored by the runtime
  }
  Status refreshOwnerLease(const std::string& roomKey) override {
    calls.push_back("refresh " + roomKey);
    return {};
  }
  Status releaseOwnerLease(const std::string& roomKey) override {
    calls.push_back("release " + roomKey);
    return {};
  }
  std::vector<roomview::RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string& authorTag,
                                                     const std::string& repoName) override {
    calls.push_back("list " + authorTag + " " + repoName);
    return remoteRooms;
  }
  std::vector<BackplaneDispatchEvent> drainDispatches() override {
    auto out = std::move(queue);
    queue.clear();
    return out;
  }
  bool hasPendingDispatches() override { return !queue.empty(); }

  std::vector<std::string> calls;
  std::vector<roomview::RoomRuntimeRepoRoomInfo> remoteRooms;
  std::vector<BackplaneDispatchEvent> queue;
  std::string startError;
  int starts = 0;
  int stops = 0;
};

}  // namespace rerev::rooms::testing
