// The room family: sessions, pings, clean-ups, dispatches, snapshots and the backplane of
// the room runtime, the region engine, the debounce buffer and the room view.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/handlers_room_view.h"
#include "rpc/params_rooms.h"

namespace rerev::rpc {
namespace {

// Maps the room calls to handlers and param records, and publishes them as one Family. Only
// `loadRoomView` and `getRoomViewDigest` are served, both from the same `roomview::Params`; the
// other rows answer through a stub. RoomRuntimeTouchParams serves four rows (touch, message, ping
// and pong), so a change to it reaches all four. Close names do not mean a shared record:
// `roomReplaceClientRegionSnapshot` and `replaceClientRegionSnapshot` decode into different types,
// as do `roomClearRegion` and `clearRegionState`. Four rows name no factory because their stubs
// read no params: `roomSnapshot`, `roomDebugSnapshot`, `roomReset` and `roomStopBackplane`.
constexpr HandlerEntry kHandlers[] = {
    {"roomJoin", &notImplemented<RoomJoinParams>, &makeDecodedParams<RoomJoinParams>},
    {"roomLeave", &notImplemented<RoomLeaveParams>, &makeDecodedParams<RoomLeaveParams>},
    {"roomPoll", &notImplemented<RoomPollParams>, &makeDecodedParams<RoomPollParams>},
    {"roomTouch", &notImplemented<RoomRuntimeTouchParams>, &makeDecodedParams<RoomRuntimeTouchParams>},
    {"roomRecordMessage", &notImplemented<RoomRuntimeTouchParams>, &makeDecodedParams<RoomRuntimeTouchParams>},
    {"roomRecordPing", &notImplemented<RoomRuntimeTouchParams>, &makeDecodedParams<RoomRuntimeTouchParams>},
    {"roomRecordPong", &notImplemented<RoomRuntimeTouchParams>, &makeDecodedParams<RoomRuntimeTouchParams>},
    {"roomDispatch", &notImplemented<RoomRuntimeDispatchParams>, &makeDecodedParams<RoomRuntimeDispatchParams>},
    {"roomScheduleDisconnectCleanup", &notImplemented<RoomRuntimeDisconnectCleanupParams>, &makeDecodedParams<RoomRuntimeDisconnectCleanupParams>},
    {"roomCancelDisconnectCleanup", &notImplemented<RoomCancelDisconnectCleanupParams>, &makeDecodedParams<RoomCancelDisconnectCleanupParams>},
    {"roomScheduleCleanup", &notImplemented<RoomRuntimeRoomCleanupParams>, &makeDecodedParams<RoomRuntimeRoomCleanupParams>},
    {"roomCancelCleanup", &notImplemented<RoomCancelCleanupParams>, &makeDecodedParams<RoomCancelCleanupParams>},
    {"roomSnapshot", &notImplementedNoParams},
    {"roomDebugSnapshot", &notImplementedNoParams},
    {"roomReset", &notImplementedNoParams},
    {"roomListRepoRooms", &notImplemented<RoomRuntimeRepoRoomsParams>, &makeDecodedParams<RoomRuntimeRepoRoomsParams>},
    {"roomGetClientSession", &notImplemented<RoomRuntimeClientSessionParams>, &makeDecodedParams<RoomRuntimeClientSessionParams>},
    {"roomStartBackplane", &notImplemented<RoomRuntimeBackplaneParams>, &makeDecodedParams<RoomRuntimeBackplaneParams>},
    {"roomStopBackplane", &notImplementedNoParams},
    {"roomCatchUp", &notImplemented<RoomCatchUpParams>, &makeDecodedParams<RoomCatchUpParams>},
    {"roomActiveRegionsSnapshot", &notImplemented<RoomSnapshotRequestParams>, &makeDecodedParams<RoomSnapshotRequestParams>},
    {"roomMarkerSyncSnapshot", &notImplemented<RoomSnapshotRequestParams>, &makeDecodedParams<RoomSnapshotRequestParams>},
    {"roomEnqueueRegionUpdate", &notImplemented<RoomEnqueueRegionUpdateParams>, &makeDecodedParams<RoomEnqueueRegionUpdateParams>},
    {"roomClearRegion", &notImplemented<RoomClearRegionParams>, &makeDecodedParams<RoomClearRegionParams>},
    {"roomReplaceClientRegionSnapshot", &notImplemented<RoomReplaceClientRegionSnapshotParams>, &makeDecodedParams<RoomReplaceClientRegionSnapshotParams>},
    {"roomFlushBufferedRegions", &notImplemented<RoomFlushBufferedRegionsParams>, &makeDecodedParams<RoomFlushBufferedRegionsParams>},
    {"applyRegionUpdate", &notImplemented<RegionUpdateRequest>, &makeDecodedParams<RegionUpdateRequest>},
    {"clearRegionState", &notImplemented<RegionClearRequest>, &makeDecodedParams<RegionClearRequest>},
    {"resolveRegionWarnings", &notImplemented<RegionWarningResolutionRequest>, &makeDecodedParams<RegionWarningResolutionRequest>},
    {"replaceClientRegionSnapshot", &notImplemented<ReplaceClientRegionSnapshotRequest>, &makeDecodedParams<ReplaceClientRegionSnapshotRequest>},
    {"loadRoomView", &handleLoadRoomView, &makeDecodedParams<roomview::Params>},
    {"getRoomViewDigest", &handleGetRoomViewDigest, &makeDecodedParams<roomview::Params>},
};

}  // namespace

// Returns one shared, const Family, so callers can hold the reference but not alter the table
// through it. Construction happens once, even when several threads make the first call together:
// the others wait until it is done. If the constructor threw, the next call would try again. The
// string is the family's own label and takes no part in the method names, which are the first
// column of the table. A row added to `kHandlers` needs no change here, since the whole array is
// passed.
const Family& roomFamily() {
  static const Family family("rooms", kHandlers);
  return family;
}

}  // namespace rerev::rpc
