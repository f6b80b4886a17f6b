#pragma once
// The marker handlers: stash markers and their store,
// the projections of stash and remote markers, marker actions at a line, and path
// moves. Each calls one operation of the markers library with the Tracker's git,
// mappers and clock.
#include <vector>

#include "markers/remote_projection.h"
#include "rpc/core/handler.h"
#include "rpc/markers/params_markers.h"

namespace rerev::rpc {

HandlerResult handleGetStashMarkers(const Call& call, const GetStashMarkersParams& p);
HandlerResult handleRefreshStashMarkerContainers(const Call& call, const RefreshStashMarkerContainersParams& p);
HandlerResult handleClearStashMarkerContainer(const Call& call, const ClearStashMarkerContainerParams& p);
HandlerResult handlePruneStashMarkerContainers(const Call& call, const PruneStashMarkerContainersParams& p);
HandlerResult handleGetRenderableStashMarkers(const Call& call, const GetRenderableStashMarkersParams& p);
HandlerResult handleGetRenderableRemoteMarkers(const Call& call, const GetRenderableRemoteMarkersParams& p);
HandlerResult handleGetMarkerActionsAtLine(const Call& call, const GetMarkerActionsAtLineParams& p);
HandlerResult handleRecordPathMove(const Call& call, const RecordPathMoveParams& p);

// The remote markers as the projection takes them: the change kind lower-cased, and
// anything but "insertion" and "deletion" (blanks are not trimmed) made "edit".
std::vector<markers::RenderableRemoteMarkerInput> toRemoteMarkers(
    const std::vector<RenderableRemoteMarkerInputParams>& markers);

}  // namespace rerev::rpc
