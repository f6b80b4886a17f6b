/*
 * Answers the room calls by driving the room runtime and, for join, snapshot and catch-up
 * requests, by adding delivery actions built by roomview. Those requests first change the runtime,
 * then read the client's session back, and use its transport and room to address the actions. The
 * runtime's own result is the base of the reply, and the extra actions are appended to it. The
 * remaining handlers pass their parameters through and encode the answer.
 */
#include "rpc/rooms/handlers_rooms.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/propagate.h"
#include "common/text.h"
#include "hub/hub.h"
#include "roomview/delivery.h"
#include "rooms/room_runtime.h"
#include "rooms/room_runtime_result.h"

namespace rerev::rpc {

namespace {

// The transport, folder and room of a client's session, each taken only when it is
// text and trimmed; empty texts when there is no session.
struct SessionInfo {
  std::string transportId;
  std::string workspaceFolderPath;
  std::string roomKey;
};

// Looks the three keys up in the session's JSON. A null session yields no match for a key, so the
// caller gets empty texts and needs no separate test for a missing session.
SessionInfo sessionTransportInfo(rooms::RoomRuntime& rt, const std::string& clientId, const std::string& roomKey) {
  const json::Value session = rt.getClientSession(clientId, roomKey);
  auto text = [&](const char* key) -> std::string {
    auto it = session.find(key);
    if (it == session.end() || !it->is_string()) return "";
    // The text is returned as a string of its own, because `session` is gone once the function
    // returns.
    return trimSpace(it->get_ref<const std::string&>());
  };
  return SessionInfo{text("transportId"), text("workspaceFolderPath"), text("roomKey")};
}

// Puts the list under a `rooms` key, so that the reply is an object and not a bare array.
struct RepoRoomsAnswer {
  std::vector<roomview::RoomRuntimeRepoRoomInfo> rooms;

  static constexpr auto fields() {
    using R = RepoRoomsAnswer;
    return json::Fields{json::field("rooms", &R::rooms)};
  }
};

// Shared body of the two snapshot handlers, which differ only in `type`. The touch comes first and
// its result is returned in either case; a client without a room simply gets no snapshot actions.
HandlerResult snapshotRequest(const Call& call, const RoomSnapshotRequestParams& p, const char* type) {
  auto& rt = call.roomRuntime();
  rooms::RoomRuntimeResult kept = rt.touch(p.clientId, "", p.nowUnixMs);
  const SessionInfo session = sessionTransportInfo(rt, p.clientId, "");
  // The key was trimmed, so a room key of blanks counts as no room too.
  if (!session.roomKey.empty()) {
    roomview::SnapshotRequest req;
    req.databaseUrl = call.databaseUrl(p.databaseUrl);
    req.roomKey = session.roomKey;
    req.clientId = p.clientId;
    req.transportId = session.transportId;
    req.workspaceFolderPath = session.workspaceFolderPath;
    req.type = type;
    req.includeClaims = false;
    req.maxAgeSeconds = p.activeRegionsMaxAgeSeconds;
    appendActions(kept, roomview::buildSnapshotActions(call.ctx, rt, req));
  }
  return reply(kept);
}

}  // namespace

HandlerResult handleRoomJoin(const Call& call, const RoomJoinParams& p) {
  auto& rt = call.roomRuntime();
  // A failed join returns here, before a session is read or an action built. The session is read
  // after the join, so that it can reflect what the join stored.
  REREV_ASSIGN_OR_RETURN(auto joined, rt.join(p.join));
  const SessionInfo session = sessionTransportInfo(rt, p.join.clientId, p.join.roomKey);
  roomview::JoinRequest req;
  req.databaseUrl = call.databaseUrl(p.databaseUrl);
  // The session's value wins, and the request's is the fallback. A session key of " r1 " gives
  // "r1", while an empty one leaves p.join.roomKey exactly as sent, untrimmed. The folder path
  // below follows the same rule; the transport has no fallback and may stay empty.
  req.roomKey = session.roomKey.empty() ? p.join.roomKey : session.roomKey;
  req.clientId = p.join.clientId;
  req.transportId = session.transportId;
  req.workspaceFolderPath = session.workspaceFolderPath.empty() ? p.join.workspaceFolderPath : session.workspaceFolderPath;
  req.resume = p.resume;
  req.maxAgeSeconds = p.activeRegionsMaxAgeSeconds;
  appendActions(joined, roomview::buildJoinActions(call.ctx, rt, req));
  return reply(joined);
}

// This call and the three below pass on the caller's room key and its clock value; no time is read
// here.
HandlerResult handleRoomTouch(const Call& call, const RoomRuntimeTouchParams& p) {
  return reply(call.roomRuntime().touch(p.clientId, p.roomKey, p.nowUnixMs));
}
HandlerResult handleRoomRecordMessage(const Call& call, const RoomRuntimeTouchParams& p) {
  return reply(call.roomRuntime().recordMessage(p.clientId, p.roomKey, p.nowUnixMs));
}
HandlerResult handleRoomRecordPing(const Call& call, const RoomRuntimeTouchParams& p) {
  return reply(call.roomRuntime().recordPing(p.clientId, p.roomKey, p.nowUnixMs));
}
HandlerResult handleRoomRecordPong(const Call& call, const RoomRuntimeTouchParams& p) {
  return reply(call.roomRuntime().recordPong(p.clientId, p.roomKey, p.nowUnixMs));
}

HandlerResult handleRoomDispatch(const Call& call, const RoomRuntimeDispatchParams& p) {
  // The runtime copies what it keeps of the decoded payload, once for all the
  // deliveries, whose answer then encodes it once.
  return reply(call.roomRuntime().dispatch(p));
}

HandlerResult handleRoomScheduleDisconnectCleanup(const Call& call, const RoomRuntimeDisconnectCleanupParams& p) {
  return reply(call.roomRuntime().scheduleDisconnectCleanup(p));
}
HandlerResult handleRoomCancelDisconnectCleanup(const Call& call, const RoomCancelDisconnectCleanupParams& p) {
  return reply(call.roomRuntime().cancelDisconnectCleanup(p.clientId));
}
HandlerResult handleRoomScheduleCleanup(const Call& call, const RoomRuntimeRoomCleanupParams& p) {
  return reply(call.roomRuntime().scheduleRoomCleanup(p));
}
HandlerResult handleRoomCancelCleanup(const Call& call, const RoomCancelCleanupParams& p) {
  return reply(call.roomRuntime().cancelRoomCleanup(p.roomKey));
}

HandlerResult handleRoomSnapshot(const Call& call) { return reply(call.roomRuntime().snapshot()); }
HandlerResult handleRoomDebugSnapshot(const Call& call) { return reply(call.roomRuntime().debugSnapshot()); }
HandlerResult handleRoomReset(const Call& call) { return reply(call.roomRuntime().reset()); }

HandlerResult handleRoomListRepoRooms(const Call& call, const RoomRuntimeRepoRoomsParams& p) {
  // The list is moved into the answer as a temporary, and no match gives whatever list the runtime
  // returns, still under `rooms`.
  return reply(RepoRoomsAnswer{call.roomRuntime().listRepoRooms(p.authorTag, p.repoName)});
}

HandlerResult handleRoomGetClientSession(const Call& call, const RoomRuntimeClientSessionParams& p) {
  json::Value answer = json::Value::object();
  // Stored as the runtime gives it, without the trimming that sessionTransportInfo does.
  answer["session"] = call.roomRuntime().getClientSession(p.clientId, p.roomKey);
  return replyValue(answer);
}

HandlerResult handleRoomStartBackplane(const Call& call, const RoomRuntimeBackplaneParams& p) {
  REREV_ASSIGN_OR_RETURN(auto state, call.roomRuntime().startBackplane(p.instanceId, p.redisUrl, p.channelPrefix));
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  json::Value answer = {{"enabled", state.enabled}, {"instanceId", state.instanceId}};
  return replyValue(answer);
}

HandlerResult handleRoomStopBackplane(const Call& call) {
  // Unlike the start, stopping has no error to pass on, and the reply holds only the flag.
  auto state = call.roomRuntime().stopBackplane();
  return replyValue(json::Value{{"enabled", state.enabled}});
}

// Follows the steps of snapshotRequest: touch, read the session, and add to the result only when
// the client has a room.
HandlerResult handleRoomCatchUp(const Call& call, const RoomCatchUpParams& p) {
  auto& rt = call.roomRuntime();
  rooms::RoomRuntimeResult kept = rt.touch(p.clientId, "", p.nowUnixMs);
  const SessionInfo session = sessionTransportInfo(rt, p.clientId, "");
  if (!session.roomKey.empty()) {
    roomview::CatchUpRequest req;
    req.databaseUrl = call.databaseUrl(p.databaseUrl);
    req.roomKey = session.roomKey;
    req.clientId = p.clientId;
    req.transportId = session.transportId;
    req.sinceVersion = p.sinceVersion;
    req.limit = p.limit;
    // The builder gives a single action, so the braces make the list that appendActions takes.
    appendActions(kept, {roomview::buildCatchUpAction(call.ctx, req)});
  }
  return reply(kept);
}

HandlerResult handleRoomActiveRegionsSnapshot(const Call& call, const RoomSnapshotRequestParams& p) {
  return snapshotRequest(call, p, roomview::kActiveRegions);
}

HandlerResult handleRoomMarkerSyncSnapshot(const Call& call, const RoomSnapshotRequestParams& p) {
  return snapshotRequest(call, p, roomview::kMarkerSyncResponse);
}

}  // namespace rerev::rpc
