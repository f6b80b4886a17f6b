// The render-marker family: stash markers, marker projection, the workspace explorer,
// the repository file filter and knowledge tips.
#include "rpc/core/family.h"
#include "rpc/explorer/handlers_explorer.h"
#include "rpc/core/params_render_markers.h"
#include "rpc/markers/handlers_markers.h"
#include "rpc/semantic/handlers_semantic.h"

namespace rerev::rpc {
namespace {

// The string is the only link between a caller and its handler. Renaming a handler function leaves
// callers unaffected, but changing "recordPathMove" to "recordPathmove" would make this family
// decline the old name, and unless a later family claimed it the chain would answer "unknown
// method: recordPathMove". The order of the rows does not matter as long as the names are unique.
constexpr HandlerEntry kRenderMarkersHandlers[] = {
    route<GetStashMarkersParams, &handleGetStashMarkers>("getStashMarkers"),
    route<RefreshStashMarkerContainersParams, &handleRefreshStashMarkerContainers>("refreshStashMarkerContainers"),
    route<ClearStashMarkerContainerParams, &handleClearStashMarkerContainer>("clearStashMarkerContainer"),
    route<PruneStashMarkerContainersParams, &handlePruneStashMarkerContainers>("pruneStashMarkerContainers"),
    route<GetRenderableStashMarkersParams, &handleGetRenderableStashMarkers>("getRenderableStashMarkers"),
    route<GetRenderableRemoteMarkersParams, &handleGetRenderableRemoteMarkers>("getRenderableRemoteMarkers"),
    route<GetMarkerActionsAtLineParams, &handleGetMarkerActionsAtLine>("getMarkerActionsAtLine"),
    route<RecordPathMoveParams, &handleRecordPathMove>("recordPathMove"),
    route<GetKnowledgeNodeTipParams, &handleGetKnowledgeNodeTip>("getKnowledgeNodeTip"),
    route<ListExplorerDirectoryParams, &handleListExplorerDirectory>("listExplorerDirectory"),
    route<StatExplorerPathParams, &handleStatExplorerPath>("statExplorerPath"),
    route<InvalidateExplorerPathParams, &handleInvalidateExplorerPath>("invalidateExplorerPath"),
    route<FilterRepoFilePathsParams, &handleFilterRepoFilePaths>("filterRepoFilePaths"),
};

}  // namespace

// The label "render markers" plays no part in routing: dispatch compares only the entry names, so
// the label can change without affecting calls.
const Family& renderMarkerFamily() {
  static const Family family("render markers", kRenderMarkersHandlers);
  return family;
}

}  // namespace rerev::rpc
