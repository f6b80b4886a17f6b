/*
 * Turns region requests into calls on two layers and wraps what comes back as a reply. The
 * handlers named handleRoom... go through the region service and hand it the call's context and
 * the database URL that call.databaseUrl gives for the request's own. The others call the hub's
 * region engine directly, with no context or URL. Where an operation can fail, its error leaves
 * the handler before a reply is built.
 */
#include "rpc/rooms/handlers_regions.h"

#include <utility>

#include "common/propagate.h"
#include "hub/hub.h"
#include "rooms/region_engine.h"
#include "rooms/region_service.h"

namespace rerev::rpc {

HandlerResult handleRoomEnqueueRegionUpdate(const Call& call, RoomEnqueueRegionUpdateParams&& p) {
  // `p` has a name and so counts as an lvalue here; without std::move the update would be copied.
  // Do not read p.update after this call.
  REREV_ASSIGN_OR_RETURN(
      auto answer, call.regionService().enqueueRegionUpdate(call.ctx, call.databaseUrl(p.databaseUrl), p.excludeClient,
                                                            p.ackRequired, std::move(p.update)));
  return reply(answer);
}

HandlerResult handleRoomClearRegion(const Call& call, const RoomClearRegionParams& p) {
  REREV_ASSIGN_OR_RETURN(auto answer, call.regionService().clearRegion(call.ctx, call.databaseUrl(p.databaseUrl),
                                                                       p.excludeClient, p.clear));
  return reply(answer);
}

HandlerResult handleRoomReplaceClientRegionSnapshot(const Call& call, const RoomReplaceClientRegionSnapshotParams& p) {
  REREV_ASSIGN_OR_RETURN(auto answer, call.regionService().replaceClientSnapshot(
                                          call.ctx, call.databaseUrl(p.databaseUrl), p.excludeClient, p.snapshot));
  return reply(answer);
}

HandlerResult handleRoomFlushBufferedRegions(const Call& call, const RoomFlushBufferedRegionsParams& p) {
  REREV_ASSIGN_OR_RETURN(auto answer, call.regionService().flush(call.ctx, call.databaseUrl(p.databaseUrl), p.roomKey,
                                                                 p.clientId, p.filePath, p.nowMs));
  return reply(answer);
}

HandlerResult handleRoomPoll(const Call& call, const RoomPollParams& p) {
  // The outcome holds a status next to a result, so the status must be tested first; on an error
  // the result is dropped.
  auto outcome = call.regionService().pollCycle(call.ctx, call.databaseUrl(p.databaseUrl), p.poll.nowUnixMs);
  REREV_RETURN_IF_ERROR(outcome.status);
  return reply(outcome.result);
}

HandlerResult handleRoomLeave(const Call& call, const RoomLeaveParams& p) {
  REREV_ASSIGN_OR_RETURN(auto result, call.regionService().leave(call.ctx, call.databaseUrl(p.databaseUrl), p.leave));
  return reply(result);
}

HandlerResult handleApplyRegionUpdate(const Call& call, const RegionUpdateRequest& p) {
  REREV_ASSIGN_OR_RETURN(auto result, call.hub.regionEngine().applyRegionUpdate(p));
  return reply(result);
}

HandlerResult handleClearRegionState(const Call& call, const RegionClearRequest& p) {
  // The engine's answer has no error path here, so it goes straight into the result record.
  return reply(rooms::RegionClearResult{call.hub.regionEngine().clearRegion(p.roomKey, p.clientId, p.filePath, p.nowMs)});
}

HandlerResult handleResolveRegionWarnings(const Call& call, const RegionWarningResolutionRequest& p) {
  auto& engine = call.hub.regionEngine();
  // Only tests for a blank path. " \t" finds nothing and selects the client-wide call; " a.txt"
  // gives 1 and selects the file call, with the path passed on untrimmed.
  const size_t first = p.filePath.find_first_not_of(" \t\r\n");
  const bool noFile = first == std::string::npos;
  return reply(rooms::RegionClearResult{
      noFile ? engine.resolveWarningsForClient(p.roomKey, p.filePath, p.clientId, p.nowMs)
             : engine.resolveWarningsForFile(p.roomKey, p.filePath, p.clientId, p.nowMs)});
}

HandlerResult handleReplaceClientRegionSnapshot(const Call& call, const ReplaceClientRegionSnapshotRequest& p) {
  // Nothing comes back to report, hence the reply without a value.
  call.hub.regionEngine().replaceClientSnapshot(p.roomKey, p.clientId, p.files, p.regionTTLSeconds, p.nowMs);
  return noValue();
}

}  // namespace rerev::rpc
