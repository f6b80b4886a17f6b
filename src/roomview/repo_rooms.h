#pragma once
// What the room view needs of the room runtime: the live rooms of one repository.
// The runtime implements this; the view only borrows it for one call.
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.h"

namespace rerev::roomview {

// One live room of a repository. The room view reads only `roomKey`.
struct RoomRuntimeRepoRoomInfo {
  std::string roomKey;
  int64_t clientCount = 0;

  static constexpr auto fields() {
    using R = RoomRuntimeRepoRoomInfo;
    return json::Fields{json::field("roomKey", &R::roomKey), json::field("clientCount", &R::clientCount)};
  }
};

class RepoRoomLister {
 public:
  virtual ~RepoRoomLister() = default;
  // The rooms whose key begins with "<authorTag>:<repoName>:" and that have at least
  // one client, ascending by room key. Never fails.
  virtual std::vector<RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string& authorTag,
                                                             const std::string& repoName) = 0;
};

// A lister that knows no rooms, for callers without a room runtime at hand.
RepoRoomLister& noRepoRooms();

}  // namespace rerev::roomview
