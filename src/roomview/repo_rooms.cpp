/*
 * Holds one process-wide lister that answers with an empty list; callers borrow the reference and
 * must not delete it.
 */
#include "roomview/repo_rooms.h"

namespace rerev::roomview {
namespace {

class NoRooms final : public RepoRoomLister {
 public:
  std::vector<RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string&, const std::string&) override { return {}; }
};

}  // namespace

RepoRoomLister& noRepoRooms() {
  static NoRooms none;  // stateless
  return none;
}

}  // namespace rerev::roomview
