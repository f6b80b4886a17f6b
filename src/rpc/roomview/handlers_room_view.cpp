/*
 * Answers the requests for a room's whole view and for its digest. Each handler settles the
 * database address, takes the live-room lister from the hub and calls the matching load function,
 * which returns either the wrapped reply or the error it met.
 */
#include "rpc/roomview/handlers_room_view.h"

#include <type_traits>

#include "common/propagate.h"
#include "common/text.h"
#include "hub/hub.h"
#include "rooms/room_runtime.h"

namespace rerev::rpc {

namespace {

// The room runtime serves as the lister as soon as it is one.
template <class Runtime>
roomview::RepoRoomLister& listerOf(Runtime& runtime) {
  // The untaken branch is discarded at compile time, which works only inside a template: a plain
  // function would have to compile `return runtime` even for a runtime that is no lister.
  if constexpr (std::is_base_of_v<roomview::RepoRoomLister, Runtime>) {
    return runtime;
  } else {
    return roomview::noRepoRooms();
  }
}

}  // namespace

roomview::RepoRoomLister& repoRoomsOf(hub::Hub& hub) { return listerOf(hub.roomRuntime()); }

HandlerResult loadRoomView(const Context& ctx, roomview::RepoRoomLister& rooms, const roomview::Params& params) {
  REREV_ASSIGN_OR_RETURN(auto view, roomview::load(ctx, rooms, params));
  return reply(view);
}

HandlerResult getRoomViewDigest(const Context& ctx, roomview::RepoRoomLister& rooms, const roomview::Params& params) {
  REREV_ASSIGN_OR_RETURN(auto digest, roomview::getDigest(ctx, rooms, params));
  return reply(digest);
}

HandlerResult handleLoadRoomView(const Call& call, const roomview::Params& p) {
  // The parameters are const, so only a blank address costs a copy to hold the default.
  if (!isBlank(p.databaseUrl)) return loadRoomView(call.ctx, repoRoomsOf(call.hub), p);
  roomview::Params withDefault = p;
  withDefault.databaseUrl = call.databaseUrl(p.databaseUrl);
  return loadRoomView(call.ctx, repoRoomsOf(call.hub), withDefault);
}

HandlerResult handleGetRoomViewDigest(const Call& call, const roomview::Params& p) {
  if (!isBlank(p.databaseUrl)) return getRoomViewDigest(call.ctx, repoRoomsOf(call.hub), p);
  roomview::Params withDefault = p;
  withDefault.databaseUrl = call.databaseUrl(p.databaseUrl);
  return getRoomViewDigest(call.ctx, repoRoomsOf(call.hub), withDefault);
}

}  // namespace rerev::rpc
