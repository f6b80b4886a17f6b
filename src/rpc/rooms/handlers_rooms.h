#pragma once
// The room handlers over the room runtime: presence, clean-ups, snapshots, the session
// query, repository rooms and the backplane switch, and the rooms' own flows that append
// the room view's deliveries (the join, the snapshot requests and the catch-up).
#include <cstdint>
#include <string>

#include "common/context.h"
#include "roomview/room_actions.h"
#include "rpc/core/handler.h"
#include "rpc/rooms/params_rooms.h"

namespace rerev::rpc {

HandlerResult handleRoomJoin(const Call& call, const RoomJoinParams& p);
HandlerResult handleRoomTouch(const Call& call, const RoomRuntimeTouchParams& p);
HandlerResult handleRoomRecordMessage(const Call& call, const RoomRuntimeTouchParams& p);
HandlerResult handleRoomRecordPing(const Call& call, const RoomRuntimeTouchParams& p);
HandlerResult handleRoomRecordPong(const Call& call, const RoomRuntimeTouchParams& p);
HandlerResult handleRoomDispatch(const Call& call, const RoomRuntimeDispatchParams& p);
HandlerResult handleRoomScheduleDisconnectCleanup(const Call& call, const RoomRuntimeDisconnectCleanupParams& p);
HandlerResult handleRoomCancelDisconnectCleanup(const Call& call, const RoomCancelDisconnectCleanupParams& p);
HandlerResult handleRoomScheduleCleanup(const Call& call, const RoomRuntimeRoomCleanupParams& p);
HandlerResult handleRoomCancelCleanup(const Call& call, const RoomCancelCleanupParams& p);
HandlerResult handleRoomSnapshot(const Call& call);
HandlerResult handleRoomDebugSnapshot(const Call& call);
HandlerResult handleRoomReset(const Call& call);
HandlerResult handleRoomListRepoRooms(const Call& call, const RoomRuntimeRepoRoomsParams& p);
HandlerResult handleRoomGetClientSession(const Call& call, const RoomRuntimeClientSessionParams& p);
HandlerResult handleRoomStartBackplane(const Call& call, const RoomRuntimeBackplaneParams& p);
HandlerResult handleRoomStopBackplane(const Call& call);
HandlerResult handleRoomCatchUp(const Call& call, const RoomCatchUpParams& p);
HandlerResult handleRoomActiveRegionsSnapshot(const Call& call, const RoomSnapshotRequestParams& p);
HandlerResult handleRoomMarkerSyncSnapshot(const Call& call, const RoomSnapshotRequestParams& p);

}  // namespace rerev::rpc
