/*
 * Turns decoded marker requests into calls on the markers library and wraps the outcome as a
 * reply, a bare success or an error. Apart from the plain stash listing, each handler first builds
 * a TrackerLineMappers on its stack and hands it to markerServices(), which keeps a pointer to it.
 * The mappers therefore have to be declared before the call and live until it returns. Remote
 * markers pass through toRemoteMarkers() on their way into a projection request.
 */
#include "rpc/markers/handlers_markers.h"

#include "common/text.h"
#include "markers/marker_actions.h"
#include "markers/marker_content.h"
#include "markers/path_lineage_store.h"
#include "markers/stash_collector.h"
#include "markers/stash_marker_store.h"
#include "markers/stash_projection.h"
#include "rpc/markers/tracker_line_mappers.h"
#include "tracker/tracker.h"

namespace rerev::rpc {

std::vector<markers::RenderableRemoteMarkerInput> toRemoteMarkers(
    const std::vector<RenderableRemoteMarkerInputParams>& list) {
  // The parameter type is an alias of the library's record, so the range constructor makes a plain
  // copy. The loop then edits the copy and leaves the const request untouched.
  std::vector<markers::RenderableRemoteMarkerInput> out(list.begin(), list.end());
  for (auto& m : out) {
    std::string kind = toLower(m.changeKind);
    // "Insertion" becomes "insertion" and is kept, while "modified", " insertion" and an empty
    // kind all become "edit". The kind is moved only after both comparisons are done, and the
    // other arm is wrapped in std::string so that both arms have the same type.
    m.changeKind = (kind == markers::kChangeInsertion || kind == markers::kChangeDeletion)
                       ? std::move(kind)
                       : std::string(markers::kChangeEdit);
  }
  return out;
}

HandlerResult handleGetStashMarkers(const Call& call, const GetStashMarkersParams& p) {
  // Takes the Tracker's git directly; this operation is given no line mappers or clock.
  auto list = markers::getZenkStashMarkers(call.ctx, call.tracker().git(), p.workspaceRoot);
  if (!list) return std::unexpected(std::move(list.error()));
  return reply(*list);
}

HandlerResult handleRefreshStashMarkerContainers(const Call& call, const RefreshStashMarkerContainersParams& p) {
  TrackerLineMappers mappers(call.tracker());
  auto summary =
      markers::refreshStashMarkerContainers(call.ctx, markerServices(call.tracker(), mappers), p.workspaceRoot,
                                            p.sourceBranch);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return reply(*summary);
}

HandlerResult handleClearStashMarkerContainer(const Call& call, const ClearStashMarkerContainerParams& p) {
  TrackerLineMappers mappers(call.tracker());
  auto st = markers::clearStashMarkerContainer(call.ctx, markerServices(call.tracker(), mappers), p.workspaceRoot,
                                               p.sourceBranch);
  if (!st) return std::unexpected(std::move(st.error()));
  // Answers with noValue() because the operation yields only success or an error, unlike the
  // refresh above, which has a summary to send.
  return noValue();
}

HandlerResult handlePruneStashMarkerContainers(const Call& call, const PruneStashMarkerContainersParams& p) {
  TrackerLineMappers mappers(call.tracker());
  auto st = markers::pruneStashMarkerContainers(call.ctx, markerServices(call.tracker(), mappers), p.workspaceRoot);
  if (!st) return std::unexpected(std::move(st.error()));
  return noValue();
}

HandlerResult handleGetRenderableStashMarkers(const Call& call, const GetRenderableStashMarkersParams& p) {
  TrackerLineMappers mappers(call.tracker());
  // Filled by position: the first three members are strings, so a swapped pair would compile and
  // send a branch where the workspace belongs.
  markers::StashProjectionRequest request{p.workspaceRoot,  p.currentBranch,  p.sourceBranchFilter,
                                          p.visibleFiles,   p.documentStates, p.projectionPurpose};
  auto response = markers::getRenderableStashMarkers(call.ctx, markerServices(call.tracker(), mappers), request);
  if (!response) return std::unexpected(std::move(response.error()));
  return reply(*response);
}

HandlerResult handleGetRenderableRemoteMarkers(const Call& call, const GetRenderableRemoteMarkersParams& p) {
  TrackerLineMappers mappers(call.tracker());
  // Also positional. The kinds are normalised while the request is built, so the library never
  // sees the caller's spelling of them.
  markers::RemoteProjectionRequest request{p.workspaceRoot,  p.currentBranch,        p.visibleFiles,
                                           p.documentStates, toRemoteMarkers(p.markers), p.projectionPurpose};
  return replyOrError(markers::getRenderableRemoteMarkers(call.ctx, markerServices(call.tracker(), mappers), request));
}

HandlerResult handleGetMarkerActionsAtLine(const Call& call, const GetMarkerActionsAtLineParams& p) {
  TrackerLineMappers mappers(call.tracker());
  // The one request the editor's hover makes: this file alone, interactively.
  markers::RemoteProjectionRequest request{p.workspaceRoot,  p.currentBranch,            {p.filePath},
                                           p.documentStates, toRemoteMarkers(p.markers), "interactive"};
  // The path is passed on its own as well as in the one-element file list, because the line
  // belongs to that file. The request is moved since nothing reads it afterwards.
  return replyOrError(markers::getMarkerActionsAtLine(call.ctx, markerServices(call.tracker(), mappers), p.filePath,
                                                      p.line, std::move(request)));
}

HandlerResult handleRecordPathMove(const Call& call, const RecordPathMoveParams& p) {
  TrackerLineMappers mappers(call.tracker());
  // Five strings go by position here, with the source path before the current path; reversing them
  // would compile and record the move backwards.
  auto summary = markers::recordPathMove(call.ctx, markerServices(call.tracker(), mappers), p.workspaceRoot,
                                         p.sourceBranch, p.sourcePath, p.currentPath, p.moveRevision);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return reply(*summary);
}

}  // namespace rerev::rpc
