// The room family: sessions, pings, clean-ups, dispatches, snapshots and the backplane of
// the room runtime, the region engine, the debounce buffer and the room view.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/handlers_room_view.h"
#include "rpc/params_rooms.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"roomJoin", &notImplemented<RoomJoinParams>},
    {"roomLeave", &notImplemented<RoomLeaveParams>},
    {"roomPoll", &notImplemented<RoomPollParams>},
    {"roomTouch", &notImplemented<RoomRuntimeTouchParams>},
    {"roomRecordMessage", &notImplemented<RoomRuntimeTouchParams>},
    {"roomRecordPing", &notImplemented<RoomRuntimeTouchParams>},
    {"roomRecordPong", &notImplemented<RoomRuntimeTouchParams>},
    {"roomDispatch", &notImplemented<RoomRuntimeDispatchParams>},
    {"roomScheduleDisconnectCleanup", &notImplemented<RoomRuntimeDisconnectCleanupParams>},
    {"roomCancelDisconnectCleanup", &notImplemented<RoomCancelDisconnectCleanupParams>},
    {"roomScheduleCleanup", &notImplemented<RoomRuntimeRoomCleanupParams>},
    {"roomCancelCleanup", &notImplemented<RoomCancelCleanupParams>},
    {"roomSnapshot", &notImplementedNoParams},
    {"roomDebugSnapshot", &notImplementedNoParams},
    {"roomReset", &notImplementedNoParams},
    {"roomListRepoRooms", &notImplemented<RoomRuntimeRepoRoomsParams>},
    {"roomGetClientSession", &notImplemented<RoomRuntimeClientSessionParams>},
    {"roomStartBackplane", &notImplemented<RoomRuntimeBackplaneParams>},
    {"roomStopBackplane", &notImplementedNoParams},
    {"roomCatchUp", &notImplemented<RoomCatchUpParams>},
    {"roomActiveRegionsSnapshot", &notImplemented<RoomSnapshotRequestParams>},
    {"roomMarkerSyncSnapshot", &notImplemented<RoomSnapshotRequestParams>},
    {"roomEnqueueRegionUpdate", &notImplemented<RoomEnqueueRegionUpdateParams>},
    {"roomClearRegion", &notImplemented<RoomClearRegionParams>},
    {"roomReplaceClientRegionSnapshot", &notImplemented<RoomReplaceClientRegionSnapshotParams>},
    {"roomFlushBufferedRegions", &notImplemented<RoomFlushBufferedRegionsParams>},
    {"applyRegionUpdate", &notImplemented<RegionUpdateRequest>},
    {"clearRegionState", &notImplemented<RegionClearRequest>},
    {"resolveRegionWarnings", &notImplemented<RegionWarningResolutionRequest>},
    {"replaceClientRegionSnapshot", &notImplemented<ReplaceClientRegionSnapshotRequest>},
    {"loadRoomView", &handleLoadRoomView},
    {"getRoomViewDigest", &handleGetRoomViewDigest},
};

}  // namespace

const Family& roomFamily() {
  static const Family family("rooms", kHandlers);
  return family;
}

}  // namespace rerev::rpc
