#pragma once
// The region handlers of the rooms area: the debounce buffer and the region engine joined to
// the collaboration database and the rooms through the region service (enqueue, clear,
// snapshot replace, flush, the poll and the leave), and the engine's own names, which
// change only its memory.
#include "rpc/core/handler.h"
#include "rpc/rooms/params_rooms.h"

namespace rerev::rpc {

// Takes the update over.
HandlerResult handleRoomEnqueueRegionUpdate(const Call& call, RoomEnqueueRegionUpdateParams&& p);
HandlerResult handleRoomClearRegion(const Call& call, const RoomClearRegionParams& p);
HandlerResult handleRoomReplaceClientRegionSnapshot(const Call& call, const RoomReplaceClientRegionSnapshotParams& p);
HandlerResult handleRoomFlushBufferedRegions(const Call& call, const RoomFlushBufferedRegionsParams& p);
HandlerResult handleRoomPoll(const Call& call, const RoomPollParams& p);
HandlerResult handleRoomLeave(const Call& call, const RoomLeaveParams& p);

HandlerResult handleApplyRegionUpdate(const Call& call, const RegionUpdateRequest& p);
HandlerResult handleClearRegionState(const Call& call, const RegionClearRequest& p);
HandlerResult handleResolveRegionWarnings(const Call& call, const RegionWarningResolutionRequest& p);
HandlerResult handleReplaceClientRegionSnapshot(const Call& call, const ReplaceClientRegionSnapshotRequest& p);

}  // namespace rerev::rpc
