// The room family: sessions, pings, clean-ups, dispatches, snapshots and the backplane of
// the room runtime, the region engine, the debounce buffer and the room view.
#include "rpc/core/family.h"
#include "rpc/roomview/handlers_room_view.h"
#include "rpc/core/params_rooms.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    stub<RoomJoinParams>("roomJoin"),
    stub<RoomLeaveParams>("roomLeave"),
    stub<RoomPollParams>("roomPoll"),
    stub<RoomRuntimeTouchParams>("roomTouch"),
    stub<RoomRuntimeTouchParams>("roomRecordMessage"),
    stub<RoomRuntimeTouchParams>("roomRecordPing"),
    stub<RoomRuntimeTouchParams>("roomRecordPong"),
    stub<RoomRuntimeDispatchParams>("roomDispatch"),
    stub<RoomRuntimeDisconnectCleanupParams>("roomScheduleDisconnectCleanup"),
    stub<RoomCancelDisconnectCleanupParams>("roomCancelDisconnectCleanup"),
    stub<RoomRuntimeRoomCleanupParams>("roomScheduleCleanup"),
    stub<RoomCancelCleanupParams>("roomCancelCleanup"),
    stubNoParams("roomSnapshot"),
    stubNoParams("roomDebugSnapshot"),
    stubNoParams("roomReset"),
    stub<RoomRuntimeRepoRoomsParams>("roomListRepoRooms"),
    stub<RoomRuntimeClientSessionParams>("roomGetClientSession"),
    stub<RoomRuntimeBackplaneParams>("roomStartBackplane"),
    stubNoParams("roomStopBackplane"),
    stub<RoomCatchUpParams>("roomCatchUp"),
    stub<RoomSnapshotRequestParams>("roomActiveRegionsSnapshot"),
    stub<RoomSnapshotRequestParams>("roomMarkerSyncSnapshot"),
    stub<RoomEnqueueRegionUpdateParams>("roomEnqueueRegionUpdate"),
    stub<RoomClearRegionParams>("roomClearRegion"),
    stub<RoomReplaceClientRegionSnapshotParams>("roomReplaceClientRegionSnapshot"),
    stub<RoomFlushBufferedRegionsParams>("roomFlushBufferedRegions"),
    stub<RegionUpdateRequest>("applyRegionUpdate"),
    stub<RegionClearRequest>("clearRegionState"),
    stub<RegionWarningResolutionRequest>("resolveRegionWarnings"),
    stub<ReplaceClientRegionSnapshotRequest>("replaceClientRegionSnapshot"),
    route<roomview::Params, &handleLoadRoomView>("loadRoomView"),
    route<roomview::Params, &handleGetRoomViewDigest>("getRoomViewDigest"),
};

}  // namespace

const Family& roomFamily() {
  static const Family family("rooms", kHandlers);
  return family;
}

}  // namespace rerev::rpc
