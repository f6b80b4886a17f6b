// The room family: sessions, pings, clean-ups, dispatches, snapshots and the backplane of
// the room runtime, the region engine, the debounce buffer and the room view.
#include "rpc/core/family.h"
#include "rpc/roomview/handlers_room_view.h"
#include "rpc/rooms/handlers_regions.h"
#include "rpc/rooms/handlers_rooms.h"
#include "rpc/rooms/params_rooms.h"

namespace rerev::rpc {
namespace {

// Several routes share a record and differ only in their handler: RoomRuntimeTouchParams serves
// four, RoomSnapshotRequestParams two and roomview::Params two, so a change to one of these
// records reaches all its routes. Some names are close but separate:
// roomReplaceClientRegionSnapshot and replaceClientRegionSnapshot have different records and
// handlers, and a lookup matches the whole name, never a prefix. roomview::Params must stay
// qualified, since plain Params in this namespace is the raw params type that the chain passes
// along.
constexpr HandlerEntry kRoomsHandlers[] = {
    route<RoomJoinParams, &handleRoomJoin>("roomJoin"),
    route<RoomLeaveParams, &handleRoomLeave>("roomLeave"),
    route<RoomPollParams, &handleRoomPoll>("roomPoll"),
    route<RoomRuntimeTouchParams, &handleRoomTouch>("roomTouch"),
    route<RoomRuntimeTouchParams, &handleRoomRecordMessage>("roomRecordMessage"),
    route<RoomRuntimeTouchParams, &handleRoomRecordPing>("roomRecordPing"),
    route<RoomRuntimeTouchParams, &handleRoomRecordPong>("roomRecordPong"),
    route<RoomRuntimeDispatchParams, &handleRoomDispatch>("roomDispatch"),
    route<RoomRuntimeDisconnectCleanupParams, &handleRoomScheduleDisconnectCleanup>("roomScheduleDisconnectCleanup"),
    route<RoomCancelDisconnectCleanupParams, &handleRoomCancelDisconnectCleanup>("roomCancelDisconnectCleanup"),
    route<RoomRuntimeRoomCleanupParams, &handleRoomScheduleCleanup>("roomScheduleCleanup"),
    route<RoomCancelCleanupParams, &handleRoomCancelCleanup>("roomCancelCleanup"),
    routeNoParams<&handleRoomSnapshot>("roomSnapshot"),
    routeNoParams<&handleRoomDebugSnapshot>("roomDebugSnapshot"),
    routeNoParams<&handleRoomReset>("roomReset"),
    route<RoomRuntimeRepoRoomsParams, &handleRoomListRepoRooms>("roomListRepoRooms"),
    route<RoomRuntimeClientSessionParams, &handleRoomGetClientSession>("roomGetClientSession"),
    route<RoomRuntimeBackplaneParams, &handleRoomStartBackplane>("roomStartBackplane"),
    routeNoParams<&handleRoomStopBackplane>("roomStopBackplane"),
    route<RoomCatchUpParams, &handleRoomCatchUp>("roomCatchUp"),
    route<RoomSnapshotRequestParams, &handleRoomActiveRegionsSnapshot>("roomActiveRegionsSnapshot"),
    route<RoomSnapshotRequestParams, &handleRoomMarkerSyncSnapshot>("roomMarkerSyncSnapshot"),
    route<RoomEnqueueRegionUpdateParams, &handleRoomEnqueueRegionUpdate>("roomEnqueueRegionUpdate"),
    route<RoomClearRegionParams, &handleRoomClearRegion>("roomClearRegion"),
    route<RoomReplaceClientRegionSnapshotParams, &handleRoomReplaceClientRegionSnapshot>("roomReplaceClientRegionSnapshot"),
    route<RoomFlushBufferedRegionsParams, &handleRoomFlushBufferedRegions>("roomFlushBufferedRegions"),
    route<RegionUpdateRequest, &handleApplyRegionUpdate>("applyRegionUpdate"),
    route<RegionClearRequest, &handleClearRegionState>("clearRegionState"),
    route<RegionWarningResolutionRequest, &handleResolveRegionWarnings>("resolveRegionWarnings"),
    route<ReplaceClientRegionSnapshotRequest, &handleReplaceClientRegionSnapshot>("replaceClientRegionSnapshot"),
    route<roomview::Params, &handleLoadRoomView>("loadRoomView"),
    route<roomview::Params, &handleGetRoomViewDigest>("getRoomViewDigest"),
};

}  // namespace

// The family is built from the whole array, so a new row above is enough to add a route; no count
// needs updating. With the present 32 rows the constructor reserves room for 64 names, which means
// the index does not rehash while it is filled. After that the index is only read, so calls can
// share this one object without a lock.
const Family& roomFamily() {
  static const Family family("rooms", kRoomsHandlers);
  return family;
}

}  // namespace rerev::rpc
