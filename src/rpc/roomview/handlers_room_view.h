#pragma once
// The room-view handlers: the whole view of a room and its digest.
// Both reach the database on the call's `databaseUrl` and the live rooms through the
// room runtime.
#include "roomview/repo_rooms.h"
#include "roomview/view.h"
#include "rpc/core/handler.h"

namespace rerev::rpc {

HandlerResult handleLoadRoomView(const Call& call, const roomview::Params& p);       // roomview::Result
HandlerResult handleGetRoomViewDigest(const Call& call, const roomview::Params& p);  // roomview::DigestResult

// The same with the live rooms given, for callers that hold a lister of their own.
HandlerResult loadRoomView(const Context& ctx, roomview::RepoRoomLister& rooms, const roomview::Params& params);
HandlerResult getRoomViewDigest(const Context& ctx, roomview::RepoRoomLister& rooms, const roomview::Params& params);

// The live rooms of a repository as the hub's room runtime knows them; no rooms
// while the runtime cannot list them.
roomview::RepoRoomLister& repoRoomsOf(hub::Hub& hub);

}  // namespace rerev::rpc
