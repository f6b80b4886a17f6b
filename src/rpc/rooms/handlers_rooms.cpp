#include "rpc/rooms/handlers_rooms.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/propagate.h"
#include "common/text.h"
#include "hub/hub.h"
#include "roomview/delivery.h"
#include "rooms/room_runtime.h"
#include "rooms/room_runtime_result.h"

namespace rerev::rpc {

namespace {

rooms::JoinParams toJoin(const RoomRuntimeJoinParams& p) {
  rooms::JoinParams out;
  out.clientId = p.clientId;
  out.roomKey = p.roomKey;
  out.transportId = p.transportId;
  out.githubUsername = p.githubUsername;
  out.authContext = p.authContext.present() ? json::deepCopy(p.authContext.value) : json::Value();
  out.workspaceFolderPath = p.workspaceFolderPath;
  out.nowUnixMs = p.nowUnixMs;
  out.roomCleanupDelayMs = p.roomCleanupDelayMs;
  return out;
}

// The one encoded payload of a dispatch, referred to by every delivery of the answer.
struct SharedPayload {
  const json::RawJson* encoded = nullptr;
};
void writeJson(json::Writer& w, const SharedPayload& p) { w.raw(p.encoded->text); }

// A dispatch answer as RoomRuntimeResult writes it, with every delivery carrying the
// payload encoded once: a room's deliveries all hold the same payload, and copying and
// encoding it per member was most of the cost of a dispatch. The deliveries are views
// of the runtime's actions, which outlive the encoding.
struct EncodedDelivery {
  std::string_view kind;
  std::string_view clientId;
  std::string_view transportId;
  std::string_view roomKey;
  std::string_view reason;
  SharedPayload payload;

  static constexpr auto fields() {
    using R = EncodedDelivery;
    return std::tuple{json::field("kind", &R::kind),
                      json::field("clientId", &R::clientId, json::kOmitEmpty),
                      json::field("transportId", &R::transportId, json::kOmitEmpty),
                      json::field("roomKey", &R::roomKey, json::kOmitEmpty),
                      json::field("reason", &R::reason, json::kOmitEmpty),
                      json::field("payload", &R::payload)};  // every delivery here has one
  }
};

struct EncodedDispatchResult {
  std::optional<std::vector<EncodedDelivery>> actions;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = EncodedDispatchResult;
    return std::tuple{json::field("actions", &R::actions), json::field("stats", &R::stats)};
  }
};

// The transport, folder and room of a client's session, each taken only when it is
// text and trimmed; empty texts when there is no session.
struct SessionInfo {
  std::string transportId;
  std::string workspaceFolderPath;
  std::string roomKey;
};

SessionInfo sessionTransportInfo(rooms::RoomRuntime& rt, const std::string& clientId, const std::string& roomKey) {
  const json::Value session = rt.getClientSession(clientId, roomKey);
  auto text = [&](const char* key) -> std::string {
    auto it = session.find(key);
    if (it == session.end() || !it->is_string()) return "";
    return trimSpace(it->get_ref<const std::string&>());
  };
  return SessionInfo{text("transportId"), text("workspaceFolderPath"), text("roomKey")};
}

struct RepoRoomsAnswer {
  std::vector<roomview::RoomRuntimeRepoRoomInfo> rooms;

  static constexpr auto fields() {
    using R = RepoRoomsAnswer;
    return std::tuple{json::field("rooms", &R::rooms)};
  }
};

HandlerResult snapshotRequest(const Call& call, const RoomSnapshotRequestParams& p, const char* type) {
  auto& rt = call.roomRuntime();
  rooms::RoomRuntimeResult kept = rt.touch(p.clientId, "", p.nowUnixMs);
  const SessionInfo session = sessionTransportInfo(rt, p.clientId, "");
  if (!session.roomKey.empty()) {
    roomview::SnapshotRequest req;
    req.databaseUrl = p.databaseUrl;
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
  REREV_ASSIGN_OR_RETURN(auto joined, rt.join(toJoin(p.join)));
  const SessionInfo session = sessionTransportInfo(rt, p.join.clientId, p.join.roomKey);
  roomview::JoinRequest req;
  req.databaseUrl = p.databaseUrl;
  req.roomKey = session.roomKey.empty() ? p.join.roomKey : session.roomKey;
  req.clientId = p.join.clientId;
  req.transportId = session.transportId;
  req.workspaceFolderPath = session.workspaceFolderPath.empty() ? p.join.workspaceFolderPath : session.workspaceFolderPath;
  req.resume = p.resume;
  req.maxAgeSeconds = p.activeRegionsMaxAgeSeconds;
  appendActions(joined, roomview::buildJoinActions(call.ctx, rt, req));
  return reply(joined);
}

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
  // The decoded payload lives only for the call; the runtime copies what it keeps.
  rooms::DispatchParams d;
  d.roomKey = p.roomKey;
  d.excludeClientId = p.excludeClientId;
  d.payload = p.payload.present() ? json::deepCopy(p.payload.value) : json::Value();
  d.omitDeliveryPayloads = true;
  rooms::RoomRuntimeResult r = call.roomRuntime().dispatch(d);
  const bool withPayload = d.payload.is_object() && !d.payload.empty();  // as the runtime decides
  if (!withPayload || !r.actions || r.actions->empty()) return reply(r);
  REREV_ASSIGN_OR_RETURN(auto payload, json::toRaw(d.payload));
  EncodedDispatchResult out;
  out.stats = r.stats;
  out.actions.emplace();
  out.actions->reserve(r.actions->size());
  for (const auto& a : *r.actions) {
    out.actions->push_back(
        EncodedDelivery{a.kind, a.clientId, a.transportId, a.roomKey, a.reason, SharedPayload{&payload}});
  }
  return reply(out);
}

HandlerResult handleRoomScheduleDisconnectCleanup(const Call& call, const RoomRuntimeDisconnectCleanupParams& p) {
  return reply(call.roomRuntime().scheduleDisconnectCleanup(rooms::DisconnectCleanupParams{
      p.clientId, p.expectedTransportId, p.reason, p.delayMs, p.roomCleanupDelayMs, p.nowUnixMs}));
}
HandlerResult handleRoomCancelDisconnectCleanup(const Call& call, const RoomCancelDisconnectCleanupParams& p) {
  return reply(call.roomRuntime().cancelDisconnectCleanup(p.clientId));
}
HandlerResult handleRoomScheduleCleanup(const Call& call, const RoomRuntimeRoomCleanupParams& p) {
  return reply(call.roomRuntime().scheduleRoomCleanup(rooms::RoomCleanupParams{p.roomKey, p.delayMs, p.nowUnixMs}));
}
HandlerResult handleRoomCancelCleanup(const Call& call, const RoomCancelCleanupParams& p) {
  return reply(call.roomRuntime().cancelRoomCleanup(p.roomKey));
}

HandlerResult handleRoomSnapshot(const Call& call) { return reply(call.roomRuntime().snapshot()); }
HandlerResult handleRoomDebugSnapshot(const Call& call) { return reply(call.roomRuntime().debugSnapshot()); }
HandlerResult handleRoomReset(const Call& call) { return reply(call.roomRuntime().reset()); }

HandlerResult handleRoomListRepoRooms(const Call& call, const RoomRuntimeRepoRoomsParams& p) {
  return reply(RepoRoomsAnswer{call.roomRuntime().listRepoRooms(p.authorTag, p.repoName)});
}

HandlerResult handleRoomGetClientSession(const Call& call, const RoomRuntimeClientSessionParams& p) {
  json::Value answer = json::Value::object();
  answer["session"] = call.roomRuntime().getClientSession(p.clientId, p.roomKey);
  return replyValue(answer);
}

HandlerResult handleRoomStartBackplane(const Call& call, const RoomRuntimeBackplaneParams& p) {
  REREV_ASSIGN_OR_RETURN(auto state, call.roomRuntime().startBackplane(p.instanceId, p.redisUrl, p.channelPrefix));
  json::Value answer = {{"enabled", state.enabled}, {"instanceId", state.instanceId}};
  return replyValue(answer);
}

HandlerResult handleRoomStopBackplane(const Call& call) {
  auto state = call.roomRuntime().stopBackplane();
  return replyValue(json::Value{{"enabled", state.enabled}});
}

HandlerResult handleRoomCatchUp(const Call& call, const RoomCatchUpParams& p) {
  auto& rt = call.roomRuntime();
  rooms::RoomRuntimeResult kept = rt.touch(p.clientId, "", p.nowUnixMs);
  const SessionInfo session = sessionTransportInfo(rt, p.clientId, "");
  if (!session.roomKey.empty()) {
    roomview::CatchUpRequest req;
    req.databaseUrl = p.databaseUrl;
    req.roomKey = session.roomKey;
    req.clientId = p.clientId;
    req.transportId = session.transportId;
    req.sinceVersion = p.sinceVersion;
    req.limit = p.limit;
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
